// A simulated machine for the statistics tests: the library in
// C:\Program Files\Vistra\bin (version 1.0.0.1), optionally the product's
// viewer above it (version 3.2.1.45), a "PID" in the registry, both machine
// ids cached, connected over the LAN, and no report thread left running.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "machine_id/mid.h"
#include "machine_id/mid2.h"
#include "platform/registry.h"
#include "platform/sim/facility.h"
#include "platform/sim/sim_adapters.h"
#include "platform/sim/sim_clock.h"
#include "platform/sim/sim_codepage.h"
#include "platform/sim/sim_fs.h"
#include "platform/sim/sim_net.h"
#include "platform/sim/sim_random.h"
#include "platform/sim/sim_registry.h"
#include "platform/sim/sim_report_thread.h"
#include "platform/sim/sim_security.h"
#include "platform/sim/sim_version.h"
#include "product/file_version.h"
#include "product/version_resource.h"
#include "statistics/statistic.h"

namespace statworld {

namespace plat = PopMgr::plat;

namespace sim = plat::sim;

inline const std::u16string kAppData = u"C:\\Users\\tester\\AppData\\Roaming";
inline const std::u16string kSettings = kAppData + u"\\sh\\sh.set";
inline const std::u16string kInstall = u"C:\\Program Files\\Vistra";
inline const std::u16string kLibrary = kInstall + u"\\bin\\PopMgrSub.dll";
inline const std::u16string kViewer = kInstall + u"\\VistraViewer.exe";
inline const std::u16string kHost = u"" POPMGR_STATISTICS_HOST;
inline const std::u16string kPid = u"100234";
inline const std::u16string kMid = u"0123456789abcdef0123456789abcdef";

// A reporter that tests may create and destroy (the process-wide one lives
// for ever). Destroy it only after WaitForLibraryThreads.
struct Reporter : PopMgr::CStatisticImpl {};

inline std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

inline void PutVersion(const std::u16string& file, uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  sim::SetVersionBlock(file,
                       PopMgr::BuildVersionResource(PopMgr::MakeVersionSpec(a, b, c, d, nullptr)));
}

inline void SetPid(const std::u16string& pid) {
  sim::PutString(plat::RegRoot::LocalMachine, sim::RegView::Default, u"SOFTWARE\\Vistra", u"PID",
                 pid);
}

// A cached machine id, as GetMID finds it.
inline void CacheMid(const std::u16string& id) {
  std::string narrow(id.begin(), id.end());
  char hash[64] = {};
  HashMID(narrow.c_str(), hash, sizeof(hash));
  sim::PutString(plat::RegRoot::LocalMachine, sim::RegView::Default, PopMgr::kMidKeyPath, u"mid",
                 id + U16(hash));
}

// Caches an intact version-2 id and makes the process unelevated, so that
// GetMID2 answers from the cache. Returns the id.
inline std::u16string CacheMid2() {
  PopMgr::HardwareInfo hw;
  hw.mac = "00155D012345";
  hw.flags = PopMgr::HW_MAC;
  std::u16string id;
  PopMgr::BuildMID2(hw, &id, 1);
  PopMgr::WriteCachedMID2(id, u"");
  sim::SetProcessElevation(true, false);
  PopMgr::ResetMid2IdTextForTest();
  return id;
}

// Fixture base: a fresh machine per test; every report thread has ended
// before the next test starts.
class World : public ::testing::Test {
 protected:
  void SetUp() override { Reset(true); }
  void TearDown() override {
    sim::HoldDownloads(false);
    EXPECT_TRUE(sim::WaitForLibraryThreads(10000));
  }

  void Reset(bool with_viewer) {
    ASSERT_TRUE(sim::WaitForLibraryThreads(10000));
    sim::ResetAll();
    sim::SetTickCount(123456);
    PopMgr::ResetSystemVersionCacheForTest();
    sim::SetAppDataFolder(kAppData);
    sim::SetExecutablePath(u"C:\\Apps\\host.exe");
    sim::AddFile(kLibrary, "MZ");
    sim::SetModulePath(kLibrary);
    PutVersion(kLibrary, 1, 0, 0, 1);
    if (with_viewer) {
      sim::AddFile(kViewer, "MZ");
      PutVersion(kViewer, 3, 2, 1, 45);
    }
    SetPid(kPid);
    CacheMid(kMid);
    mid2_ = CacheMid2();
  }

  std::u16string mid2_;
};

}  // namespace statworld
