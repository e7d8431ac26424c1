/*
 * Scripts a simulated registry and a simulated drive, then checks them through the RegKey and
 * Device calls. The scripted state is global, so every test resets it before adding keys or
 * devices. Handles opened in an inner block must be gone from the open counts once that block
 * ends.
 */
#include <gtest/gtest.h>

#include "platform/device.h"
#include "platform/registry.h"
#include "platform/sim/sim_device.h"
#include "platform/sim/sim_registry.h"

using namespace PopMgr::plat;

namespace {

TEST(SimRegistry, ViewsCaseAndAccess) {
  sim::ResetRegistry();
  sim::PutString(RegRoot::LocalMachine, sim::RegView::Default, u"SOFTWARE\\Vistra", u"PID", u"p1");
  {
    // The key was put in the default view under different letter case; the 32-bit view finds it,
    // while the 64-bit open further down gets file not found.
    RegKey k = RegKey::Open(RegRoot::LocalMachine, u"software\\vistra", kKeyRead | kKeyWow64_32Key);
    ASSERT_TRUE(k.valid());
    uint32_t type = 0;
    std::vector<uint8_t> data;
    EXPECT_EQ(k.QueryValue(u"pid", &type, &data, 520), kErrorSuccess);
    EXPECT_EQ(type, kRegSz);
    EXPECT_EQ(data, RegSzBytes(u"p1"));
    // The stored string takes 6 bytes, two characters and a null of 2 bytes each, so a limit of 4
    // fails and also empties the vector the previous read filled.
    EXPECT_EQ(k.QueryValue(u"pid", &type, &data, 4), kErrorMoreData);
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(k.SetValue(u"x", kRegSz, "a", 1), kErrorAccessDenied);  // opened read-only
    EXPECT_EQ(sim::OpenKeyCount(), 1);
  }
  EXPECT_EQ(sim::OpenKeyCount(), 0);
  long rc = 0;
  EXPECT_FALSE(
      RegKey::Open(RegRoot::LocalMachine, u"SOFTWARE\\Vistra", kKeyRead | kKeyWow64_64Key, &rc)
          .valid());
  EXPECT_EQ(rc, kErrorFileNotFound);

  sim::SetRegistryWritable(false);
  EXPECT_FALSE(RegKey::Create(RegRoot::LocalMachine, u"SOFTWARE\\New", kKeyWrite, &rc).valid());
  EXPECT_EQ(rc, kErrorAccessDenied);
  sim::SetRegistryWritable(true);
  RegKey w = RegKey::Create(RegRoot::LocalMachine, u"SOFTWARE\\New", kKeyWrite, &rc);
  ASSERT_TRUE(w.valid());
  EXPECT_EQ(w.SetValue(u"v", kRegDword, "\x01\0\0\0", 4), kErrorSuccess);
  EXPECT_TRUE(sim::HasValue(RegRoot::LocalMachine, sim::RegView::Default, u"software\\new", u"V"));
}

TEST(SimRegistry, EnumeratesInCreationOrder) {
  sim::ResetRegistry();
  // b goes in before a, so a sorted enumeration would fail the test.
  sim::PutKey(RegRoot::LocalMachine, sim::RegView::Default, u"K\\b");
  sim::PutKey(RegRoot::LocalMachine, sim::RegView::Default, u"K\\a");
  RegKey k = RegKey::Open(RegRoot::LocalMachine, u"K", kKeyEnumerateSubKeys);
  std::u16string name;
  EXPECT_EQ(k.EnumSubKey(0, &name), kErrorSuccess);
  EXPECT_EQ(name, u"b");
  EXPECT_EQ(k.EnumSubKey(1, &name), kErrorSuccess);
  EXPECT_EQ(name, u"a");
  EXPECT_EQ(k.EnumSubKey(2, &name), kErrorNoMoreItems);
  // The denial comes after k was opened and still applies to opens made through it, for a alone.
  sim::DenyKey(RegRoot::LocalMachine, sim::RegView::Default, u"K\\a");
  EXPECT_FALSE(k.OpenSub(u"a", kKeyQueryValue).valid());
  EXPECT_TRUE(k.OpenSub(u"b", kKeyQueryValue).valid());
}

TEST(SimDevice, ScriptedAnswersAndOpenRules) {
  sim::ResetDevices();
  sim::SimDevice d;
  // An open that asks for read access is refused, while one with access 0 succeeds and can still
  // send control requests.
  d.denyWithAccess = true;
  d.handler = [](const sim::IoRequest& r, std::vector<uint8_t>* out) {
    if (r.code != 0x2D1400) return false;
    *out = {1, 2, 3, 4, 5};
    return true;
  };
  sim::AddDevice(u"\\\\.\\PhysicalDrive0", d);
  EXPECT_FALSE(Device::Open(u"\\\\.\\PhysicalDrive0", kGenericRead, kFileShareRead).valid());
  {
    Device dev = Device::Open(u"\\\\.\\physicaldrive0", 0, kFileShareRead | kFileShareWrite);
    ASSERT_TRUE(dev.valid());
    uint8_t out[3] = {};
    uint32_t got = 0;
    EXPECT_TRUE(dev.IoControl(0x2D1400, "q", 1, out, sizeof out, &got));
    EXPECT_EQ(got, 3u);  // clipped to the output capacity
    EXPECT_EQ(out[2], 3);
    EXPECT_FALSE(dev.IoControl(0x74080, nullptr, 0, out, sizeof out, &got));
    EXPECT_EQ(sim::OpenDeviceCount(), 1);
  }
  EXPECT_EQ(sim::OpenDeviceCount(), 0);
  EXPECT_FALSE(Device::Open(u"\\\\.\\PhysicalDrive1", 0, 0).valid());
  // Failed attempts are logged too: the denied open, the good one and the missing drive make 3,
  // the answered and the unanswered request make 2.
  EXPECT_EQ(sim::DeviceOpens().size(), 3u);
  EXPECT_EQ(sim::DeviceRequests().size(), 2u);
}

}  // namespace
