// The stub on a machine whose registry cannot be written (as for a process
// without the right to write HKEY_LOCAL_MACHINE): InitStub and the client
// operations work, the "run" report still carries both machine ids, and
// nothing is stored. (Under Wine the process may write HKLM whatever the
// key's security says, so this runs over the simulation.)
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "PopMgr/IPopMgr.h"
#include "statistics/stat_world.h"
#include "stub/popmgr_stub.h"
#include "support/stub_world.h"

using namespace PopMgr;

namespace {

namespace sim = plat::sim;

const PopMgrWChar* W(const char16_t* text) { return reinterpret_cast<const PopMgrWChar*>(text); }

// The value of `key` in a query ("&key=value&").
std::u16string QueryValue(const std::u16string& url, const std::u16string& key) {
  const std::u16string start = u"&" + key + u"=";
  const size_t at = url.find(start);
  if (at == std::u16string::npos) return u"?";
  const size_t from = at + start.size();
  return url.substr(from, url.find(u'&', from) - from);
}

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

bool IsLowerHex(const std::u16string& text, size_t length) {
  if (text.size() != length) return false;
  for (char16_t c : text)
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
  return true;
}

class RegistryNotWritable : public statworld::World {};

TEST_F(RegistryNotWritable, IdsAreReportedAndNothingIsStored) {
  // No cached ids, an elevated process (it would store both), no writes.
  sim::ResetRegistry();
  statworld::SetPid(statworld::kPid);
  sim::SetProcessElevation(true, true);
  sim::SetRegistryWritable(false);
  const int writesBefore = sim::RegistryWriteCount();
  testsupport::ShortTimings timings;
  testsupport::FakePopMgr fake;

  PopMgr::IPopMgr* stub = GetPopMgr();
  ASSERT_NE(stub, nullptr);
  ASSERT_EQ(stub->InitStub(W(u"host")), 1);
  testsupport::TestClient client(u"c1", u"s");
  EXPECT_EQ(stub->RegisterClient(&client, W(u"g"), 1, 1, nullptr, nullptr, 0), 1);
  EXPECT_EQ(stub->PostEvent(&client, 5), 1);
  EXPECT_TRUE(fake.WaitForFrames(2));
  stub->DelClient(&client);
  stub->UninitStub();

  ASSERT_TRUE(sim::WaitForDownloads(1, 10000));
  const std::u16string url = sim::Downloads()[0].url;
  EXPECT_TRUE(IsLowerHex(QueryValue(url, u"mid"), 32)) << Narrow(url);
  EXPECT_TRUE(IsLowerHex(QueryValue(url, u"mid2"), 44)) << Narrow(url);
  const auto hklm = plat::RegRoot::LocalMachine;
  EXPECT_FALSE(sim::HasValue(hklm, sim::RegView::Default, kMidKeyPath, u"mid"));
  EXPECT_FALSE(sim::HasValue(hklm, sim::RegView::Default, u"SOFTWARE\\ComCorvid", u"m2"));
  EXPECT_EQ(sim::RegistryWriteCount(), writesBefore);
  sim::SetRegistryWritable(true);
  std::printf(
      "registry not writable: InitStub 1, 2 frames delivered, report mid=%s mid2=%s, "
      "%d registry writes\n",
      Narrow(QueryValue(url, u"mid")).c_str(), Narrow(QueryValue(url, u"mid2")).c_str(),
      sim::RegistryWriteCount() - writesBefore);
}

}  // namespace
