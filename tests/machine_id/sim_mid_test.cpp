// The machine id over scripted hardware: the registry cache rules, the
// identity string from processor, disk and network card, the order of the
// sources and the exact requests each disk and MAC method sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "machine_id/disk_serial.h"
#include "machine_id/mac_address.h"
#include "machine_id/mid.h"
#include "machine_id/processor_text.h"
#include "machine_id/hw_scenario.h"
#include "platform/sim/sim_codepage.h"
#include "platform/sim/sim_cpu.h"
#include "platform/sim/sim_device.h"
#include "platform/sim/sim_netbios.h"
#include "platform/sim/sim_registry.h"
#include "text/bytes.h"
#include "text/text.h"

using namespace PopMgr;

namespace {

using namespace plat::sim;
using hw::Bytes;
using hw::Rule;
namespace io = plat::ioctl;

// Processor text for the CPU that SetUp scripts: vendor, colon, then EDX 0xBFEBFBFF as eight
// lower-case hex digits. With no disk or network card scripted it is the whole identity string, so
// Hash(kCpu) is the id a bare machine gets.
constexpr char kCpu[] = "GenuineIntel:bfebfbff";
constexpr auto kHklm = plat::RegRoot::LocalMachine;

// Copies unit by unit, so nothing is lost as long as the text is ASCII, as ids, digests and the
// serials here are. Embedded nulls survive, which OutputBounds relies on when it compares ten
// units.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// Expected ids go through the same HashMID as the product code, so these comparisons check what is
// hashed and not the digest algorithm. The literal in FailedIdentityIsReturnedButNeverStored pins
// the algorithm itself.
std::string Hash(const std::string& text) {
  char out[64] = {};
  HashMID(text.c_str(), out, sizeof(out));
  return out;
}

std::string Upper(std::string s) {
  for (auto& c : s) c = PopMgr::AsciiUpper(c);
  return s;
}

class MidTest : public ::testing::Test {
 protected:
  // Table-driven tests also call this at the start of each case, so it has to bring back a
  // complete blank machine. The processor text is cached inside the process; without clearing that
  // cache a case would see the CPU of the one before it.
  void SetUp() override {
    ResetRegistry();
    ResetDevices();
    ResetCpu();
    ResetNetbios();
    ResetCodePage();
    ResetCpuStringCacheForTest();
    SetCpu("GenuineIntel", 0x000906EA, 0xBFEBFBFF);
  }
  // Each test must end with no device handle or registry key left open, including tests in which
  // requests fail halfway.
  void TearDown() override {
    EXPECT_EQ(OpenDeviceCount(), 0);
    EXPECT_EQ(OpenKeyCount(), 0);
  }

  // The buffer starts zeroed, so a call that writes nothing shows up as an empty string.
  static std::string Compute() {
    char out[260] = {};
    ComputeMID(out, sizeof(out));
    return out;
  }
  static std::string Stored(const std::u16string& name) {
    return Narrow(GetString(kHklm, RegView::Default, kMidKeyPath, name));
  }
  // REG_SZ goes in as UTF-16 text. With another type the characters are stored as raw single bytes
  // without a terminator, which is how the binary cache case gets its 64 bytes.
  static void Store(const std::string& value, uint32_t type = plat::kRegSz) {
    if (type == plat::kRegSz)
      PutString(kHklm, RegView::Default, kMidKeyPath, u"mid", hw::U16(value));
    else
      PutValue(kHklm, RegView::Default, kMidKeyPath, u"mid", type,
               Bytes(value.begin(), value.end()));
  }
  // The three logs add up since their last reset, so this is meaningful only when the test has
  // reset them and asked no hardware method before.
  static bool HardwareUntouched() {
    return DeviceOpens().empty() && CpuidCallCount() == 0 && NetbiosCalls().empty();
  }
};

// ---- registry cache ---------------------------------------------------------

TEST_F(MidTest, ValidCachedValueIsReturnedWithoutTouchingHardware) {
  // A valid cache entry is 64 characters: the 32-character id followed by the digest of that id.
  // This id is not the digest of the scripted machine, so getting it back proves that it came from
  // the registry and was not computed.
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* what;
    std::string value;
    uint32_t type;
  } cases[] = {
      {"lower-case digest", id + Hash(id), plat::kRegSz},
      {"upper-case digest", id + Upper(Hash(id)), plat::kRegSz},
      {"binary value of the same text", id + Hash(id), plat::kRegBinary},
  };
  for (const auto& c : cases) {
    SetUp();
    Store(c.value, c.type);
    EXPECT_EQ(Compute(), id) << c.what;
    EXPECT_TRUE(HardwareUntouched()) << c.what;
    EXPECT_EQ(RegistryWriteCount(), 0) << c.what;
  }
}

TEST_F(MidTest, InvalidCachedValueIsRecomputedAndMovedToMidOld) {
  // Each case breaks one property of a valid entry: the length by one either way, or the match
  // between the id and its digest. The rejected text must survive in mid_old while mid receives
  // the new pair.
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string valid = id + Hash(id);
  const std::string cases[] = {
      valid.substr(0, 63),          // 63 characters
      valid + "0",                  // 65 characters
      id + Hash("something else"),  // second half does not match
  };
  const std::string expected = Hash(kCpu);  // this machine has only a processor
  for (const auto& old : cases) {
    SetUp();
    Store(old);
    EXPECT_EQ(Compute(), expected) << old;
    EXPECT_EQ(Stored(u"mid"), expected + Hash(expected)) << old;
    EXPECT_EQ(Stored(u"mid_old"), old);
  }
}

TEST_F(MidTest, BareIdIsOverwrittenWithoutBeingCopied) {
  // The stored value is the right id but lacks the digest half, so it does not pass as a cache
  // entry. It is rewritten as the 64-character pair, and no mid_old appears because the new value
  // still contains the old text.
  const std::string expected = Hash(kCpu);
  Store(expected);
  EXPECT_EQ(Compute(), expected);
  EXPECT_EQ(Stored(u"mid"), expected + Hash(expected));
  EXPECT_FALSE(HasValue(kHklm, RegView::Default, kMidKeyPath, u"mid_old"));
}

// Two hosts that both found the cache empty: the second to write finds the
// first one's 64-character value, which never equals its 32-character id, and
// keeps it as "mid_old" beside the same "mid".
TEST_F(MidTest, SecondWriterOnAnEmptyCacheLeavesMidOldEqualToMid) {
  char first[260] = {};
  ASSERT_FALSE(ReadCachedMID(first, sizeof(first)));  // what both hosts read
  const std::string id = Compute();                   // the first host's write
  WriteCachedMID(id.c_str());                         // the second host's
  EXPECT_EQ(Stored(u"mid"), id + Hash(id));
  EXPECT_EQ(Stored(u"mid_old"), Stored(u"mid"));
}

// Written with a count that leaves the null out, from a buffer whose next
// unit is the null: the system stores text and null, 130 bytes for "mid".
TEST_F(MidTest, StoredValuesAreTextAndTerminator) {
  // One character short of a valid entry, which forces a recomputation and so a write of both mid
  // and mid_old in a single run.
  const std::string old = std::string(63, 'a');
  Store(old);
  const std::string id = Compute();
  uint32_t type = 0;
  Bytes data;
  ASSERT_TRUE(GetValue(kHklm, RegView::Default, kMidKeyPath, u"mid", &type, &data));
  EXPECT_EQ(type, plat::kRegSz);
  // 64 characters and the null make 65 units of two bytes, 130 bytes in all.
  EXPECT_EQ(data.size(), 130u);
  EXPECT_EQ(data, plat::RegSzBytes(hw::U16(id + Hash(id))));
  ASSERT_TRUE(GetValue(kHklm, RegView::Default, kMidKeyPath, u"mid_old", &type, &data));
  EXPECT_EQ(type, plat::kRegSz);
  EXPECT_EQ(data, plat::RegSzBytes(hw::U16(old)));
  // The next process finds it.
  ResetDevices();
  // The hardware simulators are cleared but the registry is kept, so an equal id with empty logs
  // can only come from the stored pair.
  ResetCpu();
  ResetNetbios();
  EXPECT_EQ(Compute(), id);
  EXPECT_TRUE(HardwareUntouched());
}

TEST_F(MidTest, CacheInTheOtherViewIsNotSeen) {
  // The entry is valid in itself but sits in the 64-bit view. Returning the hash of the processor
  // text shows that the lookup did not reach it.
  const std::string id = "0123456789abcdef0123456789abcdef";
  PutString(kHklm, RegView::View64, kMidKeyPath, u"mid", hw::U16(id + Hash(id)));
  EXPECT_EQ(Compute(), Hash(kCpu));
}

// A 64-bit host of the product keeps the id where the 32-bit hosts keep it,
// and each finds what the other stored.
TEST_F(MidTest, A64BitProcessSharesTheCacheOfThe32BitView) {
  // The two views are seeded differently: a valid pair in the 64-bit view and an invalid
  // 63-character value in the shared one. A process reading the wrong view would return this id,
  // and one writing to the wrong view would disturb the pair checked at the end.
  const std::string other = "0123456789abcdef0123456789abcdef";
  const std::string old(63, 'a');
  PutString(kHklm, RegView::View64, kMidKeyPath, u"mid", hw::U16(other + Hash(other)));
  Store(old);
  SetProcess64Bit(true);
  const std::string id = Compute();
  EXPECT_EQ(id, Hash(kCpu));
  EXPECT_EQ(Stored(u"mid"), id + Hash(id));
  EXPECT_EQ(Stored(u"mid_old"), old);
  EXPECT_EQ(Narrow(GetString(kHklm, RegView::View64, kMidKeyPath, u"mid")), other + Hash(other));
  EXPECT_FALSE(HasValue(kHklm, RegView::View64, kMidKeyPath, u"mid_old"));

  // The pair written by the 64-bit run must satisfy both kinds of process. The logs are cleared in
  // each round so that HardwareUntouched speaks for that round alone.
  for (bool process64 : {false, true}) {
    SetProcess64Bit(process64);
    ResetDevices();
    ResetCpu();
    ResetNetbios();
    EXPECT_EQ(Compute(), id) << "64-bit process " << process64;
    EXPECT_TRUE(HardwareUntouched()) << "64-bit process " << process64;
  }
}

TEST_F(MidTest, WithoutWriteRightsTheIdIsStillReturned) {
  // Saving the id is best effort: a refused write does not change the result, it only means that
  // nothing is cached for the next run.
  SetRegistryWritable(false);
  EXPECT_EQ(Compute(), Hash(kCpu));
  EXPECT_FALSE(HasValue(kHklm, RegView::Default, kMidKeyPath, u"mid"));
}

TEST_F(MidTest, FailedIdentityIsReturnedButNeverStored) {
  // A fault on either CPUID leaf replaces the whole identity with a fixed text. Storing its digest
  // would make a passing fault permanent, so the registry must stay unwritten even after two
  // calls.
  for (uint32_t faulting_leaf : {0u, 1u}) {
    SetUp();
    SetCpuFault(faulting_leaf);
    EXPECT_EQ(Compute(), "30908dae359c9665d70190674e7dc5a0");  // digest of "Mid2Failed"
    EXPECT_EQ(Compute(), Hash("Mid2Failed"));
    EXPECT_EQ(RegistryWriteCount(), 0);
  }
}

// ---- output bounds ----------------------------------------------------------

TEST_F(MidTest, OutputBounds) {
  // 31 bytes cannot hold the 32 digits. The call must leave the buffer as it was and give up
  // before it asks any hardware, as it also must for a null buffer.
  char small[31];
  std::memset(small, 'Q', sizeof(small));
  ComputeMID(small, sizeof(small));
  EXPECT_EQ(std::string(small, sizeof(small)), std::string(31, 'Q'));
  ComputeMID(nullptr, 260);
  EXPECT_TRUE(HardwareUntouched());

  char16_t out[260];
  // A null buffer or a count of 0 is refused with 0. A count of 1 is accepted, although there is
  // room for the terminator alone.
  EXPECT_EQ(GetMID(nullptr, 260), 0);
  out[0] = u'Q';
  EXPECT_EQ(GetMID(out, 0), 0);
  EXPECT_EQ(out[0], u'Q');
  EXPECT_EQ(GetMID(out, 1), 1);
  EXPECT_EQ(out[0], u'\0');

  const std::string expected = Hash(kCpu);
  EXPECT_EQ(GetMID(out, 260), 1);
  EXPECT_EQ(Narrow(out), expected);
  // The fill makes leftover units visible. With a count of 10, eight digits are copied and units 8
  // and 9 must both have turned from Q to null.
  std::fill(std::begin(out), std::end(out), u'Q');
  EXPECT_EQ(GetMID(out, 10), 1);  // count - 2 characters reach the output
  EXPECT_EQ(Narrow(std::u16string(out, 10)), expected.substr(0, 8) + std::string(2, '\0'));
}

// ---- processor part ---------------------------------------------------------

TEST_F(MidTest, ProcessorPart) {
  // The second row shows that the vendor spelling "GenuineIotel" is reported as "GenuineIntel", so
  // both give the same id. The third shows that EDX keeps its leading zero: 0x0178BFBF becomes
  // 0178bfbf. The signature passed to SetCpu does not appear in the text.
  struct Case {
    const char* vendor;
    uint32_t edx;
    const char* text;
  } cases[] = {
      {"GenuineIntel", 0xBFEBFBFF, "GenuineIntel:bfebfbff"},
      {"GenuineIotel", 0xBFEBFBFF, "GenuineIntel:bfebfbff"},
      {"AuthenticAMD", 0x0178BFBF, "AuthenticAMD:0178bfbf"},
  };
  for (const auto& c : cases) {
    SetUp();
    SetCpu(c.vendor, 0x00A20F10, c.edx);
    char out[64] = {};
    EXPECT_TRUE(GetCpuString(out, sizeof(out)));
    EXPECT_STREQ(out, c.text);
    EXPECT_EQ(Compute(), Hash(c.text)) << c.vendor;
  }
}

TEST_F(MidTest, ProcessorPartIsCachedAndAFaultChangesNothing) {
  // A fault on leaf 1 must leave the caller's buffer alone and must not be remembered: once it is
  // lifted, the same call succeeds.
  SetCpuFault(1);
  char out[64] = "untouched";
  EXPECT_FALSE(GetCpuString(out, sizeof(out)));
  EXPECT_STREQ(out, "untouched");

  SetCpuFault(1, false);
  EXPECT_TRUE(GetCpuString(out, sizeof(out)));
  EXPECT_STREQ(out, kCpu);
  const int calls = CpuidCallCount();
  // The processor is swapped after the text was cached. The old vendor still comes back and the
  // CPUID count stands still. The 8-byte buffer takes seven characters and the null.
  SetCpu("AuthenticAMD", 1, 2);
  char again[8] = {};
  EXPECT_TRUE(GetCpuString(again, sizeof(again)));
  EXPECT_STREQ(again, "Genuine");  // from the cache, bounded by the output
  EXPECT_EQ(CpuidCallCount(), calls);
}

// ---- identity string --------------------------------------------------------

const std::array<uint8_t, 6> kMacA = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
// The bytes of kMacA with its halves exchanged. It compares greater than kMacA, since 0xAA is
// above 0x00, which lets a test tell the smallest address from the first one found.
const std::array<uint8_t, 6> kMacB = {0xAA, 0xBB, 0xCC, 0x00, 0x11, 0x22};

TEST_F(MidTest, IdentityIsProcessorDiskAndMacWithoutSeparators) {
  // Bit 0 of the device map 0x01 announces drive 0, so the first disk method already answers. The
  // three parts are joined directly before hashing, and the MAC contributes twelve upper-case
  // digits.
  hw::Install({{hw::Drive(0), {hw::SmartVersionRule(0x01), hw::IdentifyRule("WD-123")}}});
  hw::InstallCards({{u"0001", u"{CARD}", kMacA}});
  const std::string expected = Hash(std::string(kCpu) + "WD-123" + "001122AABBCC");
  EXPECT_EQ(Compute(), expected);
  EXPECT_EQ(Stored(u"mid"), expected + Hash(expected));
}

TEST_F(MidTest, TwentySpacesGiveOneSpaceAndAnEmptyDiskPart) {
  // The serial field is 20 characters padded with blanks. Trailing blanks go, but an all-blank
  // field keeps one, leading and inner blanks stay, and a full field is read without needing a
  // terminator.
  EXPECT_EQ(IdentifySerialText(hw::Identify("").data()), " ");
  EXPECT_EQ(IdentifySerialText(hw::Identify(" AB C").data()), " AB C");
  EXPECT_EQ(IdentifySerialText(hw::Identify("12345678901234567890").data()),
            "12345678901234567890");

  hw::Install({{hw::Drive(0), {hw::SmartVersionRule(0x01), hw::IdentifyRule("")}}});
  hw::InstallCards({{u"0001", u"{CARD}", kMacA}});
  char serial[100] = {};
  // The disk method itself succeeds with a single blank. Removing trailing blanks while building
  // the identity then leaves nothing of it, so the hash covers processor and MAC alone.
  ASSERT_TRUE(ReadIdeSerial(serial, sizeof(serial)));
  EXPECT_STREQ(serial, " ");
  EXPECT_EQ(Compute(), Hash(std::string(kCpu) + "001122AABBCC"));
}

TEST_F(MidTest, SerialTrailingSpacesAreRemoved) {
  // Storage descriptor text "AB  " swapped stays "BA  "; the spaces go.
  hw::Install({{hw::Drive(0), {hw::StorageRule(std::string("AB  "))}}});
  EXPECT_EQ(Compute(), Hash(std::string(kCpu) + "BA"));
}

// ---- disk methods -----------------------------------------------------------

TEST_F(MidTest, DiskMethodsAreTriedInOrderWithTheirOpenModes) {
  // No device is scripted, so each open is refused and each method walks through its full range:
  // four methods with 16 names give 64 opens.
  ComputeMID(std::vector<char>(260).data(), 260);
  const auto opens = DeviceOpens();
  ASSERT_EQ(opens.size(), 64u);
  const uint32_t rw = plat::kGenericRead | plat::kGenericWrite;
  const uint32_t share = plat::kFileShareRead | plat::kFileShareWrite;
  // The log falls into blocks of 16, starting at 0 for IDE, 16 for SCSI, 32 for storage and 48 for
  // SMART. Storage opens without access rights, and delete sharing marks the SMART block;
  // EmptyStorageSerialCountsAsSuccess recognises that method by it.
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(opens[i].name, hw::Drive(i));
    EXPECT_EQ(opens[i].access, rw);
    EXPECT_EQ(opens[i].share, share);
    EXPECT_EQ(opens[16 + i].name, hw::ScsiPort(i));
    EXPECT_EQ(opens[16 + i].access, rw);
    EXPECT_EQ(opens[16 + i].share, share);
    EXPECT_EQ(opens[32 + i].name, hw::Drive(i));
    EXPECT_EQ(opens[32 + i].access, 0u);
    EXPECT_EQ(opens[32 + i].share, share);
    EXPECT_EQ(opens[48 + i].name, hw::Drive(i));
    EXPECT_EQ(opens[48 + i].access, rw);
    EXPECT_EQ(opens[48 + i].share, share | plat::kFileShareDelete);
  }
}

TEST_F(MidTest, FirstSucceedingDiskMethodWins) {
  // A version reply with an empty device map makes the IDE method pass over the drive. The later
  // methods can then be reached on a drive that would answer IDENTIFY.
  const Rule no_ide_map = hw::SmartVersionRule(0);
  struct Case {
    const char* what;
    std::vector<hw::DeviceScript> devices;
    std::string serial;
  } cases[] = {
      {"ide on drive 2 before scsi",
       {{hw::Drive(2), {hw::SmartVersionRule(0x04), hw::IdentifyRule("IDE-2")}},
        {hw::ScsiPort(0), {hw::ScsiTargetRule(0, "SCSI-0")}}},
       "IDE-2"},
      {"scsi before storage",
       {{hw::Drive(0), {no_ide_map, hw::StorageRule(std::string("ST-1"))}},
        {hw::ScsiPort(3), {hw::ScsiTargetRule(1, "SCSI-3")}}},
       "SCSI-3"},
      {"storage, swapped, before smart",
       {{hw::Drive(1),
         {no_ide_map, hw::IdentifyRule("SMART"), hw::StorageRule(std::string("ST-1"))}}},
       "TS1-"},
      {"smart ignores the device map",
       {{hw::Drive(5), {no_ide_map, hw::IdentifyRule("SMART-5")}}},
       "SMART-5"},
  };
  // The storage serial is swapped in pairs, so "ST-1" enters the hash as "TS1-". That makes it
  // plain which method supplied the disk part.
  for (const auto& c : cases) {
    SetUp();
    hw::Install(c.devices);
    EXPECT_EQ(Compute(), Hash(kCpu + c.serial)) << c.what;
  }
}

TEST_F(MidTest, EmptyStorageSerialCountsAsSuccess) {
  hw::Install(
      {{hw::Drive(0),
        {hw::SmartVersionRule(0), hw::IdentifyRule("SMART"), hw::StorageRule(std::string(""))}}});
  // The "x" has to disappear: an empty serial is a result that is written out, unlike a failure,
  // which leaves the buffer alone.
  char serial[100] = "x";
  EXPECT_TRUE(ReadStorageSerial(serial, sizeof(serial)));
  EXPECT_STREQ(serial, "");
  ResetDevices();
  hw::Install(
      {{hw::Drive(0),
        {hw::SmartVersionRule(0), hw::IdentifyRule("SMART"), hw::StorageRule(std::string(""))}}});
  // The drive would give "SMART" to the last method, yet the empty storage answer ends the search
  // and the disk part stays empty.
  EXPECT_EQ(Compute(), Hash(kCpu));
  for (const auto& open : DeviceOpens())
    EXPECT_EQ(open.share & plat::kFileShareDelete, 0u) << "ReadSmartSerial was tried";
}

TEST_F(MidTest, IdeRequestLayout) {
  // Drive 0 refuses IDENTIFY, drive 1 (ATAPI by bit 5 of the map) answers.
  const Rule version = hw::SmartVersionRule(0x23);
  // The map 0x23 has bits 0, 1 and 5 set: drives 0 and 1 are present, and bit 4 + 1 marks drive 1
  // as ATAPI. The refusal on drive 0 must not end the search.
  hw::Install({{hw::Drive(0), {version, hw::Fails(io::kSmartRcvDriveData)}},
               {hw::Drive(1), {version, hw::IdentifyRule("IDE-1")}}});
  char serial[100] = {};
  ASSERT_TRUE(ReadIdeSerial(serial, sizeof(serial)));
  EXPECT_STREQ(serial, "IDE-1");

  std::vector<IoRequest> identify;
  for (const auto& [name, r] : DeviceRequests()) {
    if (r.code == io::kSmartGetVersion) {
      EXPECT_TRUE(r.in.empty());
      EXPECT_EQ(r.outSize, 24u);
    } else {
      EXPECT_EQ(r.code, io::kSmartRcvDriveData);
      identify.push_back(r);
    }
  }
  ASSERT_EQ(identify.size(), 2u);
  for (int n = 0; n < 2; ++n) {
    // The expected block holds the data size 512 at offset 0, eight register bytes from offset 4
    // and the drive number at 12. The odd drive selects 0xB0 instead of 0xA0, and the ATAPI drive
    // gets the packet form of IDENTIFY, 0xA1, in place of 0xEC.
    Bytes expected(32, 0);
    PopMgr::StoreLe32(expected.data(), 512);
    const uint8_t regs[8] = {
        0, 1, 1, 0, 0, static_cast<uint8_t>(n ? 0xB0 : 0xA0), static_cast<uint8_t>(n ? 0xA1 : 0xEC),
        0};
    std::memcpy(expected.data() + 4, regs, 8);
    expected[12] = static_cast<uint8_t>(n);
    EXPECT_EQ(identify[n].in, expected) << n;
    EXPECT_EQ(identify[n].outSize, 528u);
  }
}

TEST_F(MidTest, IdeSkipsDrivesWithoutDeviceMap) {
  // Both drives would answer IDENTIFY if asked. Neither an empty map nor a failed version request
  // may lead to that question, and the buffer keeps its text on failure.
  hw::Install({{hw::Drive(0), {hw::SmartVersionRule(0), hw::IdentifyRule("NO-MAP")}},
               {hw::Drive(1), {hw::Fails(io::kSmartGetVersion), hw::IdentifyRule("NO-VER")}}});
  char serial[100] = "untouched";
  EXPECT_FALSE(ReadIdeSerial(serial, sizeof(serial)));
  EXPECT_STREQ(serial, "untouched");
  for (const auto& [name, r] : DeviceRequests()) EXPECT_NE(r.code, io::kSmartRcvDriveData);
}

TEST_F(MidTest, ScsiSearchGoesOnAndTheLastAnsweringPortWins) {
  // Until a port answers, targets 0 and 1 are both asked. Port 1 answers on target 1; from then on
  // a port is asked for target 0 alone. Port 3 therefore replaces SCSI-A with SCSI-B, while port 4
  // stays silent. The reply of port 6 has no model and does not count, so SCSI-B remains.
  hw::Install({
      {hw::ScsiPort(1), {hw::ScsiTargetRule(1, "SCSI-A")}},
      {hw::ScsiPort(3), {hw::ScsiTargetRule(0, "SCSI-B"), hw::ScsiTargetRule(1, "SCSI-B1")}},
      {hw::ScsiPort(4), {hw::ScsiTargetRule(1, "SCSI-C")}},        // target 1 no longer asked
      {hw::ScsiPort(6), {hw::ScsiTargetRule(0, "NO-MODEL", "")}},  // model empty: no answer
  });
  char serial[100] = {};
  ASSERT_TRUE(ReadScsiSerial(serial, sizeof(serial)));
  EXPECT_STREQ(serial, "SCSI-B");

  std::vector<std::pair<std::u16string, int>> asked;
  for (const auto& [name, r] : DeviceRequests()) {
    ASSERT_EQ(r.code, io::kScsiMiniport);
    ASSERT_EQ(r.in.size(), 60u);
    EXPECT_EQ(r.outSize, 557u);
    // The 28-byte header carries its own length, the signature, the timeout, the control code and
    // the length 529 of what follows. Bytes 20 to 23, the return code, stay zero. The sizes fit
    // together: 28 + 32 = 60 bytes in and 28 + 529 = 557 out.
    Bytes header(28, 0);
    PopMgr::StoreLe32(header.data(), 28);
    std::memcpy(header.data() + 4, "SCSIDISK", 8);
    PopMgr::StoreLe32(header.data() + 12, 10000);
    PopMgr::StoreLe32(header.data() + 16, 0x001B0501);
    PopMgr::StoreLe32(header.data() + 24, 529);
    EXPECT_EQ(Bytes(r.in.begin(), r.in.begin() + 28), header);
    // Command and target are the two bytes that may be set in the parameters. They are read first
    // and then cleared, so that one comparison with zeros covers the other 30.
    Bytes params(r.in.begin() + 28, r.in.end());
    EXPECT_EQ(params[10], 0xEC);
    const int target = params[12];
    params[10] = params[12] = 0;
    EXPECT_EQ(params, Bytes(32, 0));
    asked.emplace_back(name, target);
  }
  const std::vector<std::pair<std::u16string, int>> expected = {{u"\\\\.\\scsi1:", 0},
                                                                {u"\\\\.\\scsi1:", 1},
                                                                {u"\\\\.\\scsi3:", 0},
                                                                {u"\\\\.\\scsi4:", 0},
                                                                {u"\\\\.\\scsi6:", 0}};
  EXPECT_EQ(asked, expected);
}

TEST_F(MidTest, ScsiWithoutAnswerFails) {
  // The serial alone is not enough: with an empty model the reply is treated as no answer, and the
  // caller's buffer stays unchanged.
  hw::Install({{hw::ScsiPort(0), {hw::ScsiTargetRule(0, "NO-MODEL", "")}}});
  char serial[100] = "untouched";
  EXPECT_FALSE(ReadScsiSerial(serial, sizeof(serial)));
  EXPECT_STREQ(serial, "untouched");
}

TEST_F(MidTest, StorageAndSmartRequestLayouts) {
  // Storage has no rule here and fails after its query. SMART then sends the version request but
  // goes on to IDENTIFY in spite of the empty map, which gives three requests in all.
  hw::Install({{hw::Drive(0), {hw::SmartVersionRule(0), hw::IdentifyRule("SMART-0")}}});
  char serial[100] = {};
  EXPECT_FALSE(ReadStorageSerial(serial, sizeof(serial)));
  ASSERT_TRUE(ReadSmartSerial(serial, sizeof(serial)));
  EXPECT_STREQ(serial, "SMART-0");
  const auto requests = DeviceRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].second.code, io::kStorageQueryProperty);
  EXPECT_EQ(requests[0].second.in, Bytes(12, 0));
  EXPECT_EQ(requests[0].second.outSize, 10000u);
  EXPECT_EQ(requests[1].second.code, io::kSmartGetVersion);
  EXPECT_EQ(requests[2].second.code, io::kSmartRcvDriveData);
  // Unlike the IDE block, this one is 33 bytes long and zero except for the IDENTIFY command at
  // offset 10; data size, drive select and drive number are left at 0.
  Bytes block(33, 0);
  block[10] = 0xEC;
  EXPECT_EQ(requests[2].second.in, block);
  EXPECT_EQ(requests[2].second.outSize, 545u);
}

TEST_F(MidTest, StorageSerialTooLongForTheResultTriesTheNextDrive) {
  // 120 characters do not fit into the 100-byte result, so drive 0 is passed over instead of being
  // cut short. On drive 1 the hex text "3130" decodes to "10" and is swapped to "01".
  hw::Install({{hw::Drive(0), {hw::StorageRule(std::string(120, 'x'))}},
               {hw::Drive(1), {hw::StorageRule(std::string("3130"))}}});
  char serial[100] = {};
  ASSERT_TRUE(ReadStorageSerial(serial, sizeof(serial)));
  EXPECT_STREQ(serial, "01");
}

// ---- storage serial decoding ------------------------------------------------

// Decodes `text` placed at offset 40 of a descriptor-like buffer.
std::string Decode(const std::string& text, bool swap) {
  Bytes data(40, 0);
  data.insert(data.end(), text.begin(), text.end());
  data.push_back(0);
  return DecodeStorageSerial(data.data(), data.size(), 40, swap);
}

TEST(DecodeStorageSerial, Readings) {
  // The text is first read as hex pairs, and that reading holds only if the decoded characters are
  // printable; otherwise the text is taken as it stands. Swapping comes last and drops an unpaired
  // character: "WD-WX12" turns into DW, W- and 1X, and the 2 is lost.
  struct Case {
    std::string text;
    bool swap;
    std::string result;
  } cases[] = {
      {"3130", false, "10"},
      {"3130", true, "01"},
      {"WD-WX12", true, "DWW-1X"},  // not hexadecimal, odd length
      {"WD-WX12", false, "WD-WX12"},
      {"4A4b", false, "JK"},        // either letter case
      {"3 31", false, "01"},        // white space reads as 0
      {"313", false, "1"},          // trailing lone digit dropped
      {"310032", false, "1"},       // a byte 0 ends the text
      {"31FF", false, "31FF"},      // 0xFF not printable: plain reading
      {"ABC", true, "BA"},          // 0xAB not printable: plain, odd, swapped
      {"ab\x01", false, ""},        // not printable at all
      {"20202020", false, "    "},  // no trimming
      {"", true, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Decode(c.text, c.swap), c.result) << c.text << " swap " << c.swap;
}

TEST(DecodeStorageSerial, StaysInsideItsBuffers) {
  // The text fills bytes 40 to 43 and the buffer ends at 44, so reading has to stop at the size
  // and not at a null. Offset 42 starts in the middle and decodes "32" to "2".
  Bytes data(40, 0);
  const std::string text = "3132";
  data.insert(data.end(), text.begin(), text.end());  // no terminating null
  EXPECT_EQ(DecodeStorageSerial(data.data(), data.size(), 40, false), "12");
  EXPECT_EQ(DecodeStorageSerial(data.data(), data.size(), 42, false), "2");
  // Offset 0 means that there is no serial. Negative offsets and those at or past the end, 44
  // being the first, must give an empty text without a read.
  for (int32_t offset : {0, -1, -40, 44, 45, 10000, INT32_MAX})
    EXPECT_EQ(DecodeStorageSerial(data.data(), data.size(), offset, false), "") << offset;

  // Longer than the decoding buffer: cut at kStorageSerialMax characters.
  EXPECT_EQ(Decode(std::string(1500, 'Q'), false), std::string(kStorageSerialMax, 'Q'));
  std::string hex;
  for (int i = 0; i < 1200; ++i) hex += "51";
  EXPECT_EQ(Decode(hex, false), std::string(kStorageSerialMax, 'Q'));
  // The cut leaves an odd number of characters, so the swap drops the last one and the result is
  // one shorter.
  EXPECT_EQ(Decode(hex, true), std::string(kStorageSerialMax - 1, 'Q'));
  // A non-printable character far behind the cut still makes the text empty.
  EXPECT_EQ(Decode(std::string(1500, 'Q') + "\x01", false), "");
}

TEST_F(MidTest, StorageOffsetOutsideTheReturnedData) {
  // An unusable offset still counts as success with an empty serial, so the "x" is cleared. The
  // unterminated "3132" is read up to the end of the returned data, decoded to "12" and swapped to
  // "21".
  hw::Descriptor beyond, unterminated, no_serial;
  beyond.serial = "3130";
  beyond.serial_offset = 5000;
  unterminated.serial = "3132";
  unterminated.serial_null = false;
  struct Case {
    const char* what;
    hw::Descriptor descriptor;
    std::string serial;
  } cases[] = {
      {"offset beyond the data", beyond, ""},
      {"serial without null at the end", unterminated, "21"},
      {"offset 0", no_serial, ""},
  };
  for (const auto& c : cases) {
    SetUp();
    hw::Install({{hw::Drive(0), {hw::StorageRule(c.descriptor)}}});
    char serial[100] = "x";
    EXPECT_TRUE(ReadStorageSerial(serial, sizeof(serial))) << c.what;
    EXPECT_EQ(std::string(serial), c.serial) << c.what;
  }
}

// ---- MAC methods ------------------------------------------------------------

TEST_F(MidTest, NetworkCardSmallestMacWins) {
  // The larger address is listed first, so taking the first answer would fail the test. A card
  // whose query fails or brings no data must not stop the search or count as the smallest.
  hw::InstallCards({
      {u"0001", u"{B}", kMacB},
      {u"0002", u"{A}", kMacA},
      {u"0003", u"{FAILS}", std::nullopt},
      {u"0004", u"{EMPTY}", std::nullopt, true},
  });
  // A key without a service name gives no device to open, hence four opens for five keys.
  PutKey(kHklm, RegView::Default,
         std::u16string(hw::kNetworkCardsKey) + u"\\0005");  // no ServiceName
  char mac[100] = {};
  ASSERT_TRUE(ReadNetworkCardMac(mac, sizeof(mac)));
  EXPECT_STREQ(mac, "001122AABBCC");

  const auto opens = DeviceOpens();
  ASSERT_EQ(opens.size(), 4u);
  EXPECT_EQ(opens[0].name, u"\\\\.\\{B}");
  EXPECT_EQ(opens[0].access, plat::kGenericRead | plat::kGenericWrite);
  EXPECT_EQ(opens[0].share, plat::kFileShareRead | plat::kFileShareWrite);
  for (const auto& [name, r] : DeviceRequests()) {
    EXPECT_EQ(r.code, io::kNdisQueryGlobalStats);
    // The request is the NDIS object id 0x01010101, the permanent Ethernet address; its four bytes
    // are equal, so byte order does not show.
    EXPECT_EQ(r.in, Bytes({0x01, 0x01, 0x01, 0x01}));
    EXPECT_EQ(r.outSize, 260u);
  }
}

TEST_F(MidTest, NetworkCardBeforeNetBios) {
  // NetBIOS is ready with a different address in both halves of the test. It must stay unasked
  // while a card answers, and supply the MAC once the card fails.
  NetbiosScenario nb;
  nb.missing = false;
  nb.lanas = {3, 5};
  nb.address = kMacB;
  SetNetbios(nb);
  hw::InstallCards({{u"0001", u"{A}", kMacA}});
  EXPECT_EQ(Compute(), Hash(std::string(kCpu) + "001122AABBCC"));
  EXPECT_TRUE(NetbiosCalls().empty());

  SetUp();
  SetNetbios(nb);
  hw::InstallCards({{u"0001", u"{A}", std::nullopt}});
  EXPECT_EQ(Compute(), Hash(std::string(kCpu) + "AABBCC001122"));
}

TEST_F(MidTest, NetBiosRequests) {
  // The sequence is enumerate, reset, adapter status. Both later calls go to the first adapter
  // number, 3; once it has answered, 5 is not asked. The error returned by the reset does not stop
  // the sequence.
  NetbiosScenario nb;
  nb.missing = false;
  nb.lanas = {3, 5};
  nb.resetRet = 0x22;  // ignored
  nb.address = kMacA;
  SetNetbios(nb);
  char mac[100] = {};
  ASSERT_TRUE(ReadNetBiosMac(mac, sizeof(mac)));
  EXPECT_STREQ(mac, "001122AABBCC");
  const auto calls = NetbiosCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].command, plat::kNcbEnum);
  EXPECT_EQ(calls[0].length, 256);
  EXPECT_EQ(calls[1].command, plat::kNcbReset);
  EXPECT_EQ(calls[1].lana, 3);
  EXPECT_EQ(calls[2].command, plat::kNcbAstat);
  EXPECT_EQ(calls[2].lana, 3);
  EXPECT_EQ(calls[2].length, 600);
  // The name asked for is an asterisk followed by 15 null bytes, not by blanks.
  std::array<uint8_t, 16> star{};
  star[0] = '*';
  EXPECT_EQ(calls[2].callname, star);
}

TEST_F(MidTest, NetBiosFailures) {
  // The call counts show where each attempt ends: a failed enumeration leaves nothing to reset,
  // while a refused status comes after all three calls. The buffer stays unchanged in each case.
  struct Case {
    const char* what;
    bool missing;
    uint8_t enumRet, astatRet;
    size_t calls;
  } cases[] = {
      {"entry point missing", true, 0, 0, 1},
      {"enumeration refused", false, 0x23, 0, 1},
      {"adapter status refused", false, 0, 0x34, 3},
  };
  for (const auto& c : cases) {
    SetUp();
    NetbiosScenario nb;
    nb.missing = c.missing;
    nb.enumRet = c.enumRet;
    nb.astatRet = c.astatRet;
    nb.lanas = {0};
    SetNetbios(nb);
    char mac[100] = "untouched";
    EXPECT_FALSE(ReadNetBiosMac(mac, sizeof(mac))) << c.what;
    EXPECT_STREQ(mac, "untouched") << c.what;
    EXPECT_EQ(NetbiosCalls().size(), c.calls) << c.what;
  }
}

}  // namespace
