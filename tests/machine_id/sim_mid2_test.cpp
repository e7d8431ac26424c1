// Version-2 machine id over the simulated registry, token, GUIDs and
// hardware: the id forms, the registry cache, every branch of the
// computation and the COM-style object.
#include <gtest/gtest.h>

#include "text/text.h"
#include "sim_mid2_scenario.h"

using namespace PopMgr;

namespace {

using namespace mid2test;
using PopMgr::HardwareInfo;

// MacText form is "001122AABBCC", the text the tests pass to Expected when this card is the one
// installed.
const Mac kMac = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
const Mac kMac2 = {0x00, 0x0C, 0x29, 0x01, 0x02, 0x03};

// Each test starts from an empty simulated machine with only a processor, adds the cards and disks
// it needs, then compares Compute() with an id built directly from the hardware texts it expects
// to be collected.
class Mid2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry, device and id caches are process-wide, so without this reset a stored id or
    // card from one test would change the next. The processor is set afterwards because the reset
    // would clear it.
    ResetAll();
    SetIntelCpu();
  }
  void TearDown() override {
    // Checked after every test, so a registry key or device handle left open on any path a test
    // takes, including the failing ones, is caught.
    EXPECT_EQ(plat::sim::OpenKeyCount(), 0);
    EXPECT_EQ(plat::sim::OpenDeviceCount(), 0);
  }

  // Computes with a recorded sleep instead of a real one.
  std::u16string Compute() {
    // Starts with text that is no valid id, so a ComputeMID2 that left its output unset would show
    // up in the comparison.
    std::u16string id = u"junk";
    PopMgr::Mid2Options options;
    // The pause is noted first and the hook runs second. Hardware added by the hook is therefore
    // absent from the first collection and present in the second.
    options.sleep = [this](uint32_t ms) {
      sleeps.push_back(ms);
      if (on_sleep) on_sleep();
    };
    PopMgr::ComputeMID2(&id, options);
    return id;
  }

  // The id that BuildMID2 gives for the given hardware texts.
  static std::u16string Expected(const std::string& mac, const std::string& disk, bool elevated) {
    // The expected id comes from BuildMID2 itself, so these tests check which texts are collected
    // and how the cache is treated, not the digest.
    HardwareInfo hw;
    hw.mac = mac;
    hw.disk = disk;
    hw.cpu = kIntelCpuText;
    // An empty text means the source was not found and its flag stays clear. A card without a disk
    // gives flags byte 29, both together 2b.
    hw.flags =
        PopMgr::HW_CPU | (mac.empty() ? 0 : PopMgr::HW_MAC) | (disk.empty() ? 0 : PopMgr::HW_DISK);
    std::u16string id;
    // Passing 0 yields the form that begins with "eeeeeeee"; passing 1 yields the unmarked id.
    PopMgr::BuildMID2(hw, &id, elevated ? 1 : 0);
    return id;
  }

  std::vector<uint32_t> sleeps;
  // Left empty by default, in which case a pause changes nothing. Set it before Compute().
  std::function<void()> on_sleep;
};

void AddMacCard(const Mac& mac) { AddCards({Card{u"{E}", mac}}); }

void AddSataDisk() { AddDisk(Disk{0, hw::Descriptor(), true, "S3Z9NB0K123456", "Samsung SSD"}); }

// Accepts 44 lower-case hex digits: 40 of body, 2 of flags, 2 of CRC. Upper-case digits are
// rejected here, although the cache reader accepts them.
bool IntactId(const std::u16string& id) {
  if (id.size() != 44) return false;
  for (char16_t c : id)
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
  // The CRC is taken over the first 42 characters as text, so it covers the flags byte as well as
  // the body.
  std::string head = A(id.substr(0, 42));
  char crc[4];
  std::snprintf(crc, sizeof(crc), "%02x", PopMgr::Crc8Maxim(head));
  return A(id.substr(42)) == crc;
}

// --- id forms ----------------------------------------------------------------

TEST_F(Mid2Test, GuidFormForProcessorTextAlone) {
  // Fixing the GUID makes the id predictable: its 16 bytes become 32 digits in array order, which
  // follow "ffffffff" to fill the 40-digit body.
  plat::sim::QueueGuids({{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b,
                          0x0c, 0x0d, 0x0e, 0xff}});
  HardwareInfo hw;
  hw.cpu = kIntelCpuText;
  hw.flags = PopMgr::HW_CPU;
  std::u16string id;
  EXPECT_EQ(PopMgr::BuildMID2(hw, &id, 0), 0);  // not elevated: the GUID mark stays
  // The flags byte is 10 alone; the processor flag given in hw.flags does not appear in this form.
  EXPECT_EQ(id, WithCrc("ffffffff000102030405060708090a0b0c0d0eff", 0x10));
}

TEST_F(Mid2Test, ZeroFormWhenNoGuidCanBeMade) {
  plat::sim::SetGuidCreation(false);
  HardwareInfo hw;
  std::u16string id;
  EXPECT_EQ(PopMgr::BuildMID2(hw, &id, 0), 0);
  EXPECT_EQ(id, std::u16string(40, u'0') + u"0065");  // never marked "eeeeeeee"
  hw.flags = PopMgr::HW_CPU;
  hw.cpu = kIntelCpuText;
  EXPECT_EQ(PopMgr::BuildMID2(hw, &id, 1), 0);
  // Unlike the GUID form, the zero form keeps the source flags, so the processor shows as 08.
  EXPECT_EQ(id, WithCrc(std::string(40, '0'), 0x08));
}

// --- registry cache ------------------------------------------------------------

TEST_F(Mid2Test, CachedIdMustBeIntact) {
  const std::u16string good = Expected("001122AABBCC", "", true);
  struct CacheCase {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t type;
    bool valid;
  };
  std::u16string wrong_crc = good;
  // Picks a digit that is sure to differ from the present one, so only the CRC is wrong while
  // length and alphabet stay valid.
  wrong_crc[43] = wrong_crc[43] == u'0' ? u'1' : u'0';
  const CacheCase cases[] = {
      {"REG_SZ with null", plat::RegSzBytes(good), plat::kRegSz, true},
      {"REG_EXPAND_SZ", plat::RegSzBytes(good), plat::kRegExpandSz, true},
      {"REG_BINARY", plat::RegSzBytes(good), plat::kRegBinary, false},
      {"no terminating null", plat::RegSzBytes(good, false), plat::kRegSz, false},
      {"43 characters", plat::RegSzBytes(good.substr(0, 43)), plat::kRegSz, false},
      {"wrong CRC", plat::RegSzBytes(wrong_crc), plat::kRegSz, false},
      {"too long for the buffer", plat::RegSzBytes(good + good), plat::kRegSz, false},
  };
  // Each case overwrites the same value, so the cases need no cleanup between them.
  for (const CacheCase& c : cases) {
    plat::sim::PutValue(kLM, kDefault, kMid2Key, u"m2", c.type, c.bytes);
    // Marker values show what a refused read does: the text keeps "untouched", while isGuid is
    // cleared from 7 to 0 whether or not the read succeeds.
    std::u16string cached = u"untouched";
    int isGuid = 7;
    EXPECT_EQ(PopMgr::ReadCachedMID2(&cached, &isGuid), c.valid ? 1 : 0) << c.name;
    EXPECT_EQ(cached, c.valid ? good : u"untouched") << c.name;
    EXPECT_EQ(isGuid, 0) << c.name;
  }
  // The GUID mark is recognised in either case; the CRC covers the text as stored.
  const std::u16string guid = WithCrc("FFFFFFFF000102030405060708090a0b0c0d0e0f", 0x10);
  StoreM2(guid);
  std::u16string cached;
  int isGuid = 0;
  EXPECT_EQ(PopMgr::ReadCachedMID2(&cached, &isGuid), 1);
  EXPECT_EQ(cached, guid);
  EXPECT_EQ(isGuid, 1);
}

TEST_F(Mid2Test, CacheLivesInThe32BitView) {
  const std::u16string good = Expected("001122AABBCC", "", true);
  plat::sim::PutString(kLM, plat::sim::RegView::View64, kMid2Key, u"m2", good);
  std::u16string cached;
  int isGuid = 0;
  EXPECT_EQ(PopMgr::ReadCachedMID2(&cached, &isGuid), 0);

  // The empty second argument means there was no earlier id, so no m2_old may appear.
  EXPECT_EQ(PopMgr::WriteCachedMID2(good, u""), 1);
  uint32_t type = 0;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(plat::sim::GetValue(kLM, kDefault, kMid2Key, u"m2", &type, &bytes));
  EXPECT_EQ(type, plat::kRegSz);
  EXPECT_EQ(bytes, plat::RegSzBytes(good));  // stored with its terminating null
  EXPECT_FALSE(plat::sim::HasValue(kLM, kDefault, kMid2Key, u"m2_old"));
}

// A 64-bit host of the product reads and writes the 32-bit view too, so both
// hosts on one machine report the same id.
TEST_F(Mid2Test, A64BitProcessSharesTheCacheOfThe32BitView) {
  AddSataDisk();
  const std::u16string own = Expected("", "S3Z9NB0K123456Samsung SSD", true);
  const std::u16string other = Expected("", "OTHERDISK", true);
  // The same foreign id is put in both views. Afterwards only the 32-bit copy may have moved to
  // m2_old; the 64-bit copy must be unchanged.
  plat::sim::PutString(kLM, plat::sim::RegView::View64, kMid2Key, u"m2", other);
  StoreM2(other);
  plat::sim::SetProcess64Bit(true);
  EXPECT_EQ(Compute(), own);  // elevated: replaces the stored id
  EXPECT_EQ(StoredM2(), own);
  EXPECT_EQ(StoredM2Old(), other);
  EXPECT_EQ(plat::sim::GetString(kLM, plat::sim::RegView::View64, kMid2Key, u"m2"), other);
  EXPECT_FALSE(plat::sim::HasValue(kLM, plat::sim::RegView::View64, kMid2Key, u"m2_old"));

  // Without elevation either host is served the stored id.
  plat::sim::SetProcessElevation(true, false);
  for (bool process64 : {false, true}) {
    plat::sim::SetProcess64Bit(process64);
    // The elevated run above already opened devices and wrote the registry, so the counts are
    // compared with a snapshot rather than with zero.
    const size_t opens = plat::sim::DeviceOpens().size();
    const int writes = plat::sim::RegistryWriteCount();
    EXPECT_EQ(Compute(), own) << "64-bit process " << process64;
    EXPECT_EQ(plat::sim::DeviceOpens().size(), opens) << "64-bit process " << process64;
    EXPECT_EQ(plat::sim::RegistryWriteCount(), writes) << "64-bit process " << process64;
  }
}

TEST_F(Mid2Test, WriteKeepsADifferentPreviousId) {
  const std::u16string id = Expected("001122AABBCC", "", true);
  std::u16string upper = id;
  for (auto& c : upper) c = PopMgr::AsciiUpper(c);
  EXPECT_EQ(PopMgr::WriteCachedMID2(id, upper), 1);  // same id, letter case aside
  EXPECT_FALSE(plat::sim::HasValue(kLM, kDefault, kMid2Key, u"m2_old"));
  // Differs from the first address only in its last digit, which is enough to make it another id
  // and so worth keeping as m2_old.
  const std::u16string other = Expected("001122AABBCD", "", true);
  EXPECT_EQ(PopMgr::WriteCachedMID2(other, id), 1);
  EXPECT_EQ(StoredM2(), other);
  EXPECT_EQ(StoredM2Old(), id);

  plat::sim::SetRegistryWritable(false);
  // A failed write reports 0 and leaves the value stored earlier in place.
  EXPECT_EQ(PopMgr::WriteCachedMID2(id, other), 0);
  EXPECT_EQ(StoredM2(), other);
}

// --- computation ---------------------------------------------------------------

TEST_F(Mid2Test, WithoutElevationAValidStoredIdIsReturnedUntouched) {
  plat::sim::SetProcessElevation(true, false);
  AddMacCard(kMac);
  // One id of each kind: unmarked, marked and GUID. None matches the installed card, so returning
  // it proves the stored text was used.
  const std::u16string stored[] = {
      Expected("00112233AABB", "OTHERDISK", true),
      Expected("00112233AABB", "OTHERDISK", false),  // "eeeeeeee" form
      WithCrc("ffffffff000102030405060708090a0b0c0d0e0f", 0x10),
  };
  for (const std::u16string& id : stored) {
    StoreM2(id);
    const int cpuid = plat::sim::CpuidCallCount();
    EXPECT_EQ(Compute(), id);
    EXPECT_TRUE(plat::sim::DeviceOpens().empty());
    EXPECT_EQ(plat::sim::CpuidCallCount(), cpuid);
    EXPECT_EQ(plat::sim::RegistryWriteCount(), 0);
  }
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(Mid2Test, WithoutElevationANewIdIsMarked) {
  plat::sim::SetProcessElevation(true, false);
  AddMacCard(kMac);
  AddSataDisk();
  const std::u16string id = Compute();
  EXPECT_EQ(id, Expected("001122AABBCC", "S3Z9NB0K123456Samsung SSD", false));
  EXPECT_EQ(id.substr(0, 8), u"eeeeeeee");
  EXPECT_EQ(id.substr(40, 2), u"2b");
  EXPECT_EQ(StoredM2(), id);
  EXPECT_TRUE(sleeps.empty());  // both sources found: no second collection
}

TEST_F(Mid2Test, ElevatedReplacesItsOwnMarkedId) {
  AddMacCard(kMac);
  const std::u16string marked = Expected("001122AABBCC", "", false);
  const std::u16string full = Expected("001122AABBCC", "", true);
  StoreM2(marked);
  EXPECT_EQ(Compute(), full);
  EXPECT_EQ(StoredM2(), full);
  // The marked and unmarked ids of the same hardware count as different, so the marked one is kept
  // as the previous id.
  EXPECT_EQ(StoredM2Old(), marked);
}

TEST_F(Mid2Test, ElevatedComputingTheStoredIdWritesNothing) {
  // A MAC whose id has a letter in its CRC, so that the stored copy can
  // differ in letter case and still be intact.
  Mac mac = kMac;
  std::u16string full;
  // Only a CRC containing a to f has a letter case to change, so the last address byte is varied
  // until one turns up.
  for (int last = 0; last < 256; ++last) {
    mac[5] = static_cast<uint8_t>(last);
    full = Expected(MacText(mac), "S3Z9NB0K123456Samsung SSD", true);
    if (full[42] >= u'a' || full[43] >= u'a') break;
  }
  ASSERT_TRUE(full[42] >= u'a' || full[43] >= u'a');
  std::u16string upper = full;
  // Only the CRC digits are raised. The CRC covers the first 42 characters as stored, so changing
  // case there would make the copy invalid.
  for (size_t i = 42; i < 44; ++i) upper[i] = PopMgr::AsciiUpper(upper[i]);
  AddMacCard(mac);
  AddSataDisk();
  for (const std::u16string& stored : {full, upper}) {
    StoreM2(stored);
    EXPECT_EQ(Compute(), full);
    // Compute returns the lower-case id, yet the stored upper-case copy is not rewritten, because
    // the comparison ignores letter case.
    EXPECT_EQ(StoredM2(), stored);
    EXPECT_EQ(plat::sim::RegistryWriteCount(), 0);
  }
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(Mid2Test, StoredGuidIdSurvivesUntilACardOrDiskIsReadable) {
  const std::u16string guid = WithCrc("ffffffff000102030405060708090a0b0c0d0e0f", 0x10);
  StoreM2(guid);
  EXPECT_EQ(Compute(), guid);
  EXPECT_EQ(plat::sim::RegistryWriteCount(), 0);
  // With only a processor found, the stored GUID id is reused. Making a new GUID here would change
  // the machine's id on every run.
  EXPECT_EQ(plat::sim::GuidCreateCount(), 0);
  EXPECT_TRUE(sleeps.empty());

  AddSataDisk();
  const std::u16string hashed = Compute();
  EXPECT_EQ(hashed, Expected("", "S3Z9NB0K123456Samsung SSD", true));
  EXPECT_EQ(StoredM2(), hashed);
  EXPECT_EQ(StoredM2Old(), guid);
}

TEST_F(Mid2Test, WrongCrcIsIgnoredAndOldValueLeftAlone) {
  AddMacCard(kMac);
  std::u16string damaged = Expected("00112233AABB", "", true);
  damaged[43] = damaged[43] == u'0' ? u'1' : u'0';
  StoreM2(damaged);
  plat::sim::PutString(kLM, kDefault, kMid2Key, u"m2_old", u"older");
  const std::u16string id = Compute();
  EXPECT_EQ(id, Expected("001122AABBCC", "", true));
  EXPECT_EQ(StoredM2(), id);
  // The damaged text is treated as no previous id, so it does not displace what m2_old already
  // holds.
  EXPECT_EQ(StoredM2Old(), u"older");
}

TEST_F(Mid2Test, ProcessorTextAloneGivesAStoredGuidId) {
  const std::u16string id = Compute();
  // The GUID is not scripted here, so only the form can be checked. The assertion stops the test
  // before substr is used on a text that may be too short.
  ASSERT_TRUE(IntactId(id)) << A(id);
  EXPECT_EQ(id.substr(0, 8), u"ffffffff");
  EXPECT_EQ(id.substr(40, 2), u"10");
  EXPECT_EQ(StoredM2(), id);
  EXPECT_EQ(plat::sim::GuidCreateCount(), 1);
  // The second collection came after the one pause of the production length.
  EXPECT_EQ(sleeps, std::vector<uint32_t>{PopMgr::kMid2RecollectDelayMs});
  EXPECT_EQ(PopMgr::kMid2RecollectDelayMs, 500u);
}

TEST_F(Mid2Test, MacFoundOnTheSecondCollectionGoesIntoTheId) {
  on_sleep = [] { AddMacCard(kMac); };
  const std::u16string id = Compute();
  EXPECT_EQ(id, Expected("001122AABBCC", "", true));
  EXPECT_EQ(id.substr(40, 2), u"29");
  EXPECT_EQ(StoredM2(), id);
  // A GUID is made only if the second collection also finds neither card nor disk.
  EXPECT_EQ(plat::sim::GuidCreateCount(), 0);
  EXPECT_EQ(sleeps.size(), 1u);
}

TEST_F(Mid2Test, SecondCollectionAlsoRebuildsAnIdThatDiffersFromTheCache) {
  AddMacCard(kMac);
  const std::u16string old = Expected("00112233AABB", "", true);
  StoreM2(old);
  // The first collection finds the card alone, and the resulting id differs from the cached one.
  // That leads to the pause, during which the disk appears.
  on_sleep = [] { AddSataDisk(); };
  const std::u16string id = Compute();
  EXPECT_EQ(id, Expected("001122AABBCC", "S3Z9NB0K123456Samsung SSD", true));
  EXPECT_EQ(StoredM2(), id);
  EXPECT_EQ(StoredM2Old(), old);
}

TEST_F(Mid2Test, ElevationIsAskedOnlyFromVersion6AndUnknownCountsAsElevated) {
  AddMacCard(kMac);
  AddSataDisk();
  const std::u16string full = Expected("001122AABBCC", "S3Z9NB0K123456Samsung SSD", true);
  // The first argument makes the elevation query itself fail. The query is still made once, and
  // the id comes out unmarked.
  plat::sim::SetProcessElevation(false, false);
  EXPECT_EQ(Compute(), full);
  EXPECT_EQ(plat::sim::ElevationQueryCount(), 1);

  // Without a full reset the id stored by the first half and its elevation query count would carry
  // over.
  ResetAll();
  SetIntelCpu();
  AddMacCard(kMac);
  AddSataDisk();
  SetWindows(5, 1);
  // The process is scripted as not elevated, but on version 5.1 nobody asks, so the id is still
  // unmarked.
  plat::sim::SetProcessElevation(true, false);
  EXPECT_EQ(Compute(), full);
  EXPECT_EQ(plat::sim::ElevationQueryCount(), 0);
}

TEST_F(Mid2Test, UnwritableRegistryStillGivesTheId) {
  AddMacCard(kMac);
  plat::sim::SetRegistryWritable(false);
  EXPECT_EQ(Compute(), Expected("001122AABBCC", "", true));
  EXPECT_FALSE(plat::sim::HasValue(kLM, kDefault, kMid2Key, u"m2"));
}

TEST_F(Mid2Test, ProcessWideTextIsComputedOnce) {
  AddMacCard(kMac);
  AddSataDisk();  // both sources: no pause
  const std::u16string first = PopMgr::Mid2IdText();
  EXPECT_EQ(first, Expected("001122AABBCC", "S3Z9NB0K123456Samsung SSD", true));
  // Removes the stored id too, so the second call can only answer from the text held in the
  // process. The value staying absent shows that it is not written again.
  plat::sim::ResetRegistry();
  const int cpuid = plat::sim::CpuidCallCount();
  EXPECT_EQ(PopMgr::Mid2IdText(), first);
  EXPECT_EQ(plat::sim::CpuidCallCount(), cpuid);
  EXPECT_FALSE(plat::sim::HasValue(kLM, kDefault, kMid2Key, u"m2"));
}

}  // namespace
