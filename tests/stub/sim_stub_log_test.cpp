// Where the stub's log and its marker lie, over the simulated machine.
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/sim/sim_fs.h"
#include "product/sim_world.h"
#include "stub/stub_log.h"

using namespace PopMgr;

namespace {

namespace sim = plat::sim;
using PopMgr::BuildStubLogPath;
using PopMgr::StubLogMarkerFolder;
using simworld::kAppData;

TEST(StubLog, MarkerFolderFollowsTheViewer) {
  simworld::Reset(true);
  EXPECT_EQ(StubLogMarkerFolder(), kAppData + u"\\Vistra\\Log");
  simworld::Reset(false);
  EXPECT_EQ(StubLogMarkerFolder(), kAppData + u"\\S-9DAD19F1-152D-4144-AEE5-2B4B4259C8BF\\Log");
  sim::SetAppDataFolder(u"");
  EXPECT_EQ(StubLogMarkerFolder(), u"");
}

TEST(StubLog, LogPath) {
  simworld::Reset(true);
  EXPECT_EQ(BuildStubLogPath(), kAppData + u"\\Vistra\\Log\\host_PopMgrStub.log");
  sim::SetExecutablePath(simworld::kViewer);
  EXPECT_EQ(BuildStubLogPath(), kAppData + u"\\Vistra\\Log\\VistraViewer_PopMgrStub.log");
  simworld::Reset(false);
  EXPECT_EQ(BuildStubLogPath(), kAppData + u"\\Log\\host_PopMgrStub.log");
  EXPECT_FALSE(plat::PathExists(kAppData + u"\\Vistra"));
  // A path that would not fit MAX_PATH is refused rather than cut.
  sim::SetExecutablePath(u"C:\\" + std::u16string(230, u'h') + u".exe");
  EXPECT_EQ(BuildStubLogPath(), u"");
  sim::SetAppDataFolder(u"");
  sim::SetExecutablePath(simworld::kHost);
  EXPECT_EQ(BuildStubLogPath(), u"");
}

}  // namespace
