// Hardware sources of the version-2 machine id over scripted network cards,
// adapter lists, disks and processors.
#include <gtest/gtest.h>

#include <cstring>

#include "machine_id/disk_serial.h"
#include "machine_id/hardware_adapters.h"
#include "machine_id/mac_address.h"
#include "machine_id/processor_text.h"
#include "platform/layout.h"
#include "text/bytes.h"
#include "sim_mid2_scenario.h"

using namespace PopMgr;

namespace {

using namespace mid2test;
using PopMgr::HardwareInfo;

// Each test starts from empty simulated hardware. At the end the counts of open registry keys and
// devices must be zero, so a handle leaked on any path that a test takes, including the failing
// ones, makes that test fail.
class HardwareTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetAll(); }
  void TearDown() override {
    EXPECT_EQ(plat::sim::OpenKeyCount(), 0);
    EXPECT_EQ(plat::sim::OpenDeviceCount(), 0);
  }
};

// In ascending order: A and B both begin with 00 and differ in the second byte, 11 against AA, and
// C begins with 7C. The tests give the smallest address to the card that must lose, so that
// address order alone cannot explain the result.
const Mac kMacA = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const Mac kMacB = {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
const Mac kMacC = {0x7C, 0x00, 0x00, 0x00, 0x00, 0x01};

// A failed read becomes a text of its own, so it cannot pass for an address.
std::string AdapterMac() {
  HardwareInfo hw;
  return PopMgr::ReadAdapterMac(hw) ? hw.mac : "(none)";
}

// --- network cards --------------------------------------------------------

TEST_F(HardwareTest, WiredCardBeatsSmallerWirelessCard) {
  // This card has the smaller address and would win on that alone. Its description marks it as
  // wireless, and the capitals show that case is ignored.
  Card wireless{u"{W}", kMacA};
  wireless.driver_desc = u"Intel(R) Dual Band WIRELESS-AC 8265";
  Card wired{u"{E}", kMacB};
  AddCards({wireless, wired});
  EXPECT_EQ(AdapterMac(), MacText(kMacB));
}

TEST_F(HardwareTest, WirelessCardIsUsedWhenNoWiredOneAnswers) {
  Card wireless{u"{W}", kMacB};
  // The vwifi entry in the list is enough for the wireless mark, without any hint in the
  // description.
  wireless.lower_range = u"wlan,ethernet,vwifi";
  Card broken{u"{E}", kMacA};
  broken.mac_answers = false;
  AddCards({wireless, broken});
  EXPECT_EQ(AdapterMac(), MacText(kMacB));
}

TEST_F(HardwareTest, SmallestMacWinsAmongWiredCards) {
  AddCards({Card{u"{1}", kMacC}, Card{u"{2}", kMacA}, Card{u"{3}", kMacB}});
  EXPECT_EQ(AdapterMac(), MacText(kMacA));
}

TEST_F(HardwareTest, CardsThatAreNotPhysicalAreSkipped) {
  // Both skipped cards have a smaller address than the one expected.
  Card usb{u"{U}", kMacA};
  usb.bus_type = u"15";
  Card unlisted{u"{V}", kMacA};
  unlisted.in_class = false;  // class key exists but does not list it
  AddCards({usb, unlisted, Card{u"{E}", kMacC}});
  EXPECT_EQ(AdapterMac(), MacText(kMacC));
}

// The medium the driver reports can rule a card out, mark it wireless or
// take the wireless mark away.
TEST_F(HardwareTest, DriverMediumDecidesWhatCounts) {
  // medium_ex is the answer to the extended medium query and medium the one to the older query; -1
  // means that the query gets no answer. counts says whether the card yields an address at all,
  // and wireless what the mark must be afterwards.
  struct MediumCase {
    int medium_ex, medium;
    const char* name;
    bool counts;
    bool wireless;
  };
  // The same value can act differently by source: 14 from the extended query keeps a wireless
  // mark, while 14 from the older one clears it. An extended answer of 0 is treated as no answer,
  // so the older query decides.
  const MediumCase cases[] = {
      {14, -1, "802.3 keeps the class-key wireless mark", true, true},
      {9, -1, "native 802.11 is wireless", true, true},
      {1, -1, "wireless LAN", true, true},
      {8, -1, "wireless WAN by the extended medium: ruled out", false, false},
      {-1, 10, "Bluetooth: ruled out", false, false},
      {-1, 17, "wired WAN: ruled out", false, false},
      {0, 14, "extended medium 0 falls back; 802.3 clears the mark", true, false},
      {-1, 9, "native 802.11 by the old medium", true, true},
      {-1, -1, "no medium answers: mark unchanged", true, true},
  };
  for (const MediumCase& c : cases) {
    ResetAll();
    // A wireless-looking card (by DriverDesc) with the smaller MAC, and a
    // wired card: the pick shows whether the first counted and how.
    Card probe{u"{P}", kMacA};
    probe.driver_desc = u"Wireless Adapter";
    probe.medium_ex = c.medium_ex;
    probe.medium = c.medium;
    Card wired{u"{E}", kMacB};
    AddCards({probe});
    // Goes in as the mark found in the class key; the call may keep or clear it.
    int wireless = 1;
    std::string mac;
    int got = PopMgr::QueryAdapterMac(u"{P}", mac, wireless);
    EXPECT_EQ(got == 1, c.counts) << c.name;
    if (c.counts) {
      EXPECT_EQ(mac, MacText(kMacA)) << c.name;
      EXPECT_EQ(wireless == 1, c.wireless) << c.name;
    }
    AddCards({probe, wired});
    // The probe has the smaller address, so it wins when it counts and is no longer marked
    // wireless. In the other cases the wired card must be chosen.
    std::string expected = c.counts && !c.wireless ? MacText(kMacA) : MacText(kMacB);
    EXPECT_EQ(AdapterMac(), expected) << c.name;
  }
}

TEST_F(HardwareTest, AdapterDeviceIsOpenedForReadingByServiceName) {
  AddCards({Card{u"{0F4C2B7E-1111-2222-3333-444455556666}", kMacA}});
  ASSERT_EQ(AdapterMac(), MacText(kMacA));
  auto opens = plat::sim::DeviceOpens();
  // One handle serves both requests below.
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].name, u"\\\\.\\{0F4C2B7E-1111-2222-3333-444455556666}");
  EXPECT_EQ(opens[0].access, plat::kGenericRead);
  EXPECT_EQ(opens[0].share, plat::kFileShareRead | plat::kFileShareWrite);
  EXPECT_EQ(opens[0].flags, plat::kFileAttributeNormal);
  // Medium first, then the permanent address, each with a 4-byte object id.
  auto requests = plat::sim::DeviceRequests();
  // The older medium query is not sent here, or there would be three requests.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].second.in, U32(io::kOidGenPhysicalMediumEx));
  EXPECT_EQ(requests[1].second.in, U32(io::kOid8023PermanentAddress));
  EXPECT_EQ(requests[1].second.outSize, 6u);
}

TEST_F(HardwareTest, ClassKeyMissing) {
  // No card is listed in the class, so the class key itself does not exist. That differs from a
  // key which exists but lacks one card.
  Card a{u"{A}", kMacC};
  a.in_class = false;
  Card b{u"{B}", kMacB};
  b.in_class = false;
  // This one has the smallest address, so it would win if the medium were not checked when the
  // class key is missing.
  Card ruled_out{u"{C}", kMacA};
  ruled_out.in_class = false;
  ruled_out.medium_ex = 10;  // Bluetooth
  AddCards({a, b, ruled_out});
  plat::sim::SetAdapters(
      {Adapter("{A}", "Ethernet", plat::kIfTypeEthernet, {kMacC.begin(), kMacC.end()})});

  // The 7s show that both outputs are written even when the call returns 0.
  int physical = 7, wireless = 7;
  EXPECT_EQ(PopMgr::ClassifyAdapter(u"{A}", physical, wireless), 0);
  EXPECT_EQ(physical, 0);
  EXPECT_EQ(wireless, 0);
  // Every NetworkCards entry that passes the medium test is accepted...
  EXPECT_EQ(AdapterMac(), MacText(kMacB));
  // ...while the adapter list finds nothing.
  HardwareInfo hw;
  // A failed read must empty the field, not leave the old address in it.
  hw.mac = "stale";
  EXPECT_EQ(PopMgr::ReadAdaptersInfoMac(hw), 0);
  EXPECT_EQ(hw.mac, "");
  // Without the class key no adapter can be shown to be physical, so the list is not even
  // requested.
  EXPECT_EQ(plat::sim::AdaptersInfoCallCount(), 0);
}

TEST_F(HardwareTest, ClassifyReadsTheMatchingSubkeyOnly) {
  Card a{u"{A}", kMacA};
  a.driver_desc = u"Realtek PCIe GbE Family Controller";
  Card b{u"{b-lower}", kMacB};
  b.lower_range = u"ethernet,VWiFi";
  AddCards({a, b});
  int physical = 0, wireless = 0;
  EXPECT_EQ(PopMgr::ClassifyAdapter(u"{A}", physical, wireless), 1);
  EXPECT_EQ(physical, 1);
  EXPECT_EQ(wireless, 0);
  EXPECT_EQ(PopMgr::ClassifyAdapter(u"{B-LOWER}", physical, wireless), 1);  // case ignored
  EXPECT_EQ(physical, 1);
  EXPECT_EQ(wireless, 1);
  // An unknown adapter still returns 1 because the class key could be read. Both outputs hold 1
  // from the call before and must go back to 0.
  EXPECT_EQ(PopMgr::ClassifyAdapter(u"{unknown}", physical, wireless), 1);
  EXPECT_EQ(physical, 0);
  EXPECT_EQ(wireless, 0);
}

TEST_F(HardwareTest, RegistryStringsMustBeWellFormed) {
  Card a{u"{A}", kMacA};
  AddCards({a});
  // The subkey of the first card; the writes below replace its BusType.
  const std::u16string sub = std::u16string(kNetClassKey) + u"\\0000";
  // BusType as a number, not a string: not read, so not physical.
  plat::sim::PutValue(kLM, kDefault, sub, u"BusType", plat::kRegDword, U32(5));
  int physical = 0, wireless = 0;
  PopMgr::ClassifyAdapter(u"{A}", physical, wireless);
  EXPECT_EQ(physical, 0);
  // A string without its terminating null is not read either.
  plat::sim::PutValue(kLM, kDefault, sub, u"BusType", plat::kRegSz, plat::RegSzBytes(u"5", false));
  PopMgr::ClassifyAdapter(u"{A}", physical, wireless);
  EXPECT_EQ(physical, 0);
  // An expandable string is accepted like a plain one, as long as it ends with its null.
  plat::sim::PutValue(kLM, kDefault, sub, u"BusType", plat::kRegExpandSz, plat::RegSzBytes(u"5"));
  PopMgr::ClassifyAdapter(u"{A}", physical, wireless);
  EXPECT_EQ(physical, 1);
}

// --- adapter list -----------------------------------------------------------

std::vector<uint8_t> V(const Mac& m) { return {m.begin(), m.end()}; }

TEST_F(HardwareTest, AdapterListPrefersWiredPhysicalAdapters) {
  Card wifi{u"{W}", kMacA};
  // This path works from the adapter list and the class key, so no NDIS device is needed.
  wifi.device = false;
  Card eth{u"{E}", kMacB};
  eth.device = false;
  Card named_wifi{u"{N}", kMacA};
  named_wifi.device = false;
  AddCards({wifi, eth, named_wifi});
  // The other three records all have smaller addresses than {e}. It wins because {W} and {N} count
  // as wireless and {X} is not known as a physical adapter.
  plat::sim::SetAdapters({
      Adapter("{W}", "Wireless", plat::kIfTypeIeee80211, V(kMacA)),
      Adapter("{e}", "Gigabit", plat::kIfTypeEthernet, V(kMacB), "192.168.1.1"),  // case ignored
      Adapter("{N}", "Intel WiFi Link", plat::kIfTypeEthernet, V(kMacA)),  // Ethernet, but "wifi"
      Adapter("{X}", "not in the class key", plat::kIfTypeEthernet, {0, 0, 0, 0, 0, 1}),
  });
  HardwareInfo hw;
  EXPECT_EQ(PopMgr::ReadAdaptersInfoMac(hw), 1);
  EXPECT_EQ(hw.mac, MacText(kMacB));
  // Four records need more than the first 648-byte buffer: asked twice.
  EXPECT_EQ(plat::sim::AdaptersInfoCallCount(), 2);
}

TEST_F(HardwareTest, AdapterListSkipsOtherTypesAndAddressLengths) {
  Card a{u"{A}", kMacA};
  a.device = false;
  Card b{u"{B}", kMacB};
  b.device = false;
  Card c{u"{C}", kMacC};
  c.device = false;
  AddCards({a, b, c});
  // The first record fails on its type and the second on its 8-byte address. Only the Wi-Fi
  // adapter is left, and it is used since no wired one qualifies.
  plat::sim::SetAdapters({
      Adapter("{A}", "PPP", 23, V(kMacA)),
      Adapter("{B}", "Ethernet", plat::kIfTypeEthernet, {1, 2, 3, 4, 5, 6, 7, 8}),
      Adapter("{C}", "Wi-Fi", plat::kIfTypeIeee80211, V(kMacC)),
  });
  HardwareInfo hw;
  EXPECT_EQ(PopMgr::ReadAdaptersInfoMac(hw), 1);
  EXPECT_EQ(hw.mac, MacText(kMacC));

  // After the earlier success the error must both return 0 and clear the address.
  plat::sim::SetAdaptersInfoError(plat::kErrorNoData);
  EXPECT_EQ(PopMgr::ReadAdaptersInfoMac(hw), 0);
  EXPECT_EQ(hw.mac, "");
}

TEST_F(HardwareTest, ParsedRecordsCarryGatewayAndStopAtBadLinks) {
  plat::sim::SetAdapters({Adapter("{A}", "First", plat::kIfTypeEthernet, V(kMacA), "10.0.0.1"),
                          Adapter("{B}", "Second", plat::kIfTypeIeee80211, V(kMacB))});
  std::vector<PopMgr::AdapterRecord> records;
  ASSERT_TRUE(PopMgr::ReadAdaptersInfo(&records));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "{A}");
  EXPECT_EQ(records[0].description, "First");
  EXPECT_EQ(records[0].gateway, "10.0.0.1");
  EXPECT_EQ(records[0].address, V(kMacA));
  EXPECT_EQ(records[1].gateway, "");
  EXPECT_EQ(records[1].type, plat::kIfTypeIeee80211);

  // A Next pointer back to the first record, or past the buffer, ends the walk.
  const uint32_t size = 2 * plat::adapter_info::kRecordSize;
  std::vector<uint8_t> buffer(size);
  uint32_t got = size;
  ASSERT_EQ(plat::GetAdaptersInfo(buffer.data(), &got), plat::kErrorSuccess);
  // The links are absolute addresses, so they are built from where this buffer lies.
  const uintptr_t base = reinterpret_cast<uintptr_t>(buffer.data());
  // Without a check for going backwards this loop would never end. Both records are still
  // returned, each once.
  plat::StorePointer(buffer.data() + plat::adapter_info::kRecordSize, base);  // second -> first
  EXPECT_EQ(PopMgr::ParseAdaptersInfo(buffer.data(), size).size(), 2u);
  // The link is the first field of a record, so this overwrites the one of the first record.
  plat::StorePointer(buffer.data(), base + 100000);  // first -> outside
  EXPECT_EQ(PopMgr::ParseAdaptersInfo(buffer.data(), size).size(), 1u);
  plat::StorePointer(buffer.data(), base - 8);  // first -> before the buffer
  EXPECT_EQ(PopMgr::ParseAdaptersInfo(buffer.data(), size).size(), 1u);
  // Records whose read part does not fit the buffer are not read.
  namespace ai = plat::adapter_info;
  // Puts back the good link broken above. The second record begins at kRecordSize and needs
  // kParsedSize bytes from there; one byte less drops it, and the first record is dropped when the
  // buffer is shorter than kParsedSize.
  plat::StorePointer(buffer.data(), base + ai::kRecordSize);
  EXPECT_EQ(PopMgr::ParseAdaptersInfo(buffer.data(), ai::kRecordSize + ai::kParsedSize).size(), 2u);
  EXPECT_EQ(PopMgr::ParseAdaptersInfo(buffer.data(), ai::kRecordSize + ai::kParsedSize - 1).size(),
            1u);
  EXPECT_TRUE(PopMgr::ParseAdaptersInfo(buffer.data(), ai::kParsedSize - 1).empty());
}

// --- collection ---------------------------------------------------------------

TEST_F(HardwareTest, CollectFallsBackToTheAdapterListAndSkipsWhatIsKnown) {
  // A physical adapter that the list knows but whose NDIS device does not open.
  Card eth{u"{E}", kMacB};
  eth.device = false;
  AddCards({eth});
  plat::sim::SetAdapters({Adapter("{E}", "Ethernet", plat::kIfTypeEthernet, V(kMacB))});
  SetIntelCpu();
  HardwareInfo hw;
  PopMgr::CollectHardware(hw, PopMgr::HW_MAC | PopMgr::HW_DISK | PopMgr::HW_CPU);
  EXPECT_EQ(hw.mac, MacText(kMacB));
  EXPECT_EQ(hw.disk, "");
  EXPECT_EQ(hw.cpu, kIntelCpuText);
  // The flags name what was found, not what was asked for: the disk was requested but is missing.
  EXPECT_EQ(hw.flags, PopMgr::HW_MAC | PopMgr::HW_CPU);

  // What was found is not read again; the disk is tried again.
  const size_t opens = plat::sim::DeviceOpens().size();
  const int lists = plat::sim::AdaptersInfoCallCount();
  // A value no card has, so a second read of the address would show.
  hw.mac = "KEPT";
  PopMgr::CollectHardware(hw, PopMgr::HW_MAC | PopMgr::HW_DISK | PopMgr::HW_CPU);
  EXPECT_EQ(hw.mac, "KEPT");
  EXPECT_EQ(plat::sim::AdaptersInfoCallCount(), lists);
  auto all = plat::sim::DeviceOpens();
  // The number of opens must grow, or the loop below would check nothing. It then finds that each
  // new open is for a physical drive, so no network card was touched.
  ASSERT_GT(all.size(), opens);
  for (size_t i = opens; i < all.size(); ++i)
    EXPECT_NE(all[i].name.find(u"PhysicalDrive"), std::u16string::npos);
}

// --- disks ---------------------------------------------------------------------

hw::Descriptor Desc(const std::string& serial, uint32_t bus = 11, bool removable = false) {
  hw::Descriptor d;
  d.serial = serial;
  // The spaces around both texts are on purpose: the id must contain "ACME Disk 1000".
  d.vendor = "  ACME ";
  d.product = " Disk 1000 ";
  d.bus_type = bus;
  d.removable = removable;
  return d;
}

// On failure the text left in the variable is shown too, so "(none:)" also proves that the start
// value was cleared.
std::string DiskId() {
  std::string disk = "(none)";
  return PopMgr::ReadDiskId(disk) ? disk : "(none:" + disk + ")";
}

TEST_F(HardwareTest, RemovableAndUsbDisksAreNeverUsed) {
  // Both drives also have an ATA serial, so they are refused for their kind and not for lack of
  // data.
  Disk usb{0, Desc("USB0SERIAL", 7), true, "USB0SERIAL"};
  Disk removable{1, Desc("REMOVABLE1", 11, true), true, "REMOVABLE1"};
  AddDisk(usb);
  AddDisk(removable);
  EXPECT_EQ(DiskId(), "(none:)");
  // Each of these bus types is refused although the serial is good; the default of Desc, 11, is
  // accepted.
  for (uint32_t bus : {1u, 4u, 10u, 14u, 15u}) {
    ResetAll();
    AddDisk(Disk{0, Desc("SERIAL", bus), true, "SERIAL"});
    EXPECT_EQ(DiskId(), "(none:)") << bus;
  }
  // Drives are tried in order; the first usable one wins.
  ResetAll();
  AddDisk(usb);
  // Drives 1, 2 and 4 do not exist, so a gap in the numbers must not end the search. Drive 5 is
  // usable as well but comes too late.
  AddDisk(Disk{3, Desc("NVME3"), true, "S3SERIAL", "Samsung SSD 970"});
  AddDisk(Disk{5, Desc("LATER5"), true, "S5SERIAL"});
  EXPECT_EQ(DiskId(), "S3SERIALSamsung SSD 970");
}

TEST_F(HardwareTest, AtaIdentityIsSerialThenModel) {
  AddDisk(Disk{0, Desc("DESC"), true, "  WD-WCAV1234567", "WDC WD5000AAKX-00ERMA0"});
  // The leading spaces are gone and nothing separates serial and model.
  EXPECT_EQ(DiskId(), "WD-WCAV1234567WDC WD5000AAKX-00ERMA0");
  // The ATA open asks for read and write access; the descriptor open for none.
  auto opens = plat::sim::DeviceOpens();
  // The descriptor is read first, because it tells whether the drive may be used at all. The ATA
  // open follows on a handle of its own.
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].access, 0u);
  EXPECT_EQ(opens[1].access, plat::kGenericRead | plat::kGenericWrite);
  EXPECT_EQ(opens[1].flags, plat::kFileAttributeNormal);
  auto requests = plat::sim::DeviceRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].second.code, io::kSmartRcvDriveData);
  ASSERT_EQ(requests[2].second.in.size(), 32u);
  // Byte 10 of the input is the command register, and 0xEC is the ATA command IDENTIFY DEVICE.
  EXPECT_EQ(requests[2].second.in[10], 0xEC);
  // 529 is the 17-byte output structure plus 512 bytes of IDENTIFY data.
  EXPECT_EQ(requests[2].second.outSize, 529u);
}

TEST_F(HardwareTest, EmptyAtaSerialFallsBackToTheDescriptor) {
  // The version must be set, since older systems have their descriptor serials swapped in pairs.
  SetWindows(10, 0);
  // Twenty spaces fill the whole serial field, so nothing is left after trimming.
  AddDisk(Disk{0, Desc("WD-WCAV1234567"), true, "                    "});
  EXPECT_EQ(DiskId(), "WD-WCAV1234567ACME Disk 1000");
  ResetAll();
  SetWindows(10, 0);
  AddDisk(Disk{0, Desc("WD-WCAV1234567"), true, ""});
  EXPECT_EQ(DiskId(), "WD-WCAV1234567ACME Disk 1000");
  // Without access rights the ATA open fails; the descriptor still serves.
  ResetAll();
  SetWindows(10, 0);
  Disk locked{0, Desc("WD-WCAV1234567"), true, "ATASERIAL"};
  locked.ata_opens = false;
  AddDisk(locked);
  EXPECT_EQ(DiskId(), "WD-WCAV1234567ACME Disk 1000");
}

TEST_F(HardwareTest, DescriptorSerialDependsOnTheSystemVersion) {
  struct VersionCase {
    uint32_t major, minor;
    const char* serial;
    const char* expected;
  };
  // From 6.2 on the serial is taken as it stands; on 6.1 its characters are swapped in pairs. The
  // 40 digits decode to 20 characters, six of them spaces, which leaves 14 to swap. With a single
  // leading space 13 remain, an odd number, so that serial is not swapped on either system.
  const VersionCase cases[] = {
      {10, 0, "20202020202057442d5743415631323334353637", "WD-WCAV1234567"},
      {6, 2, "20202020202057442d5743415631323334353637", "WD-WCAV1234567"},
      {6, 1, "20202020202057442d5743415631323334353637", "DWW-AC1V325476"},
      {10, 0, "WD-WCAV1234567", "WD-WCAV1234567"},
      {6, 1, "WD-WCAV1234567", "DWW-AC1V325476"},
      {6, 1, " WD-WCAV123456", "WD-WCAV123456"},
      {10, 0, " WD-WCAV123456", "WD-WCAV123456"},
  };
  for (const VersionCase& c : cases) {
    ResetAll();
    SetWindows(c.major, c.minor);
    hw::Descriptor d = Desc(c.serial);
    // Without vendor and product the id is the serial alone.
    d.vendor = "";
    d.product = "";
    AddDisk(Disk{0, d, false});
    EXPECT_EQ(DiskId(), c.expected) << c.major << "." << c.minor << " " << c.serial;
  }
}

TEST_F(HardwareTest, DescriptorSerialsOfBadLengthGiveNoDiskText) {
  // One length on each side of the accepted range: 41 characters are too many and 3 too few.
  for (const std::string& serial : {std::string(41, 'A'), std::string("ABC")}) {
    ResetAll();
    SetWindows(10, 0);
    AddDisk(Disk{0, Desc(serial), false});
    EXPECT_EQ(DiskId(), "(none:)") << serial;
    // A later drive is still tried.
    AddDisk(Disk{1, Desc("GOODSERIAL"), false});
    // The bad drive 0 is still installed, so the search has to move past it.
    EXPECT_EQ(DiskId(), "GOODSERIALACME Disk 1000");
  }
}

TEST_F(HardwareTest, DescriptorOffsetsMustLieInsideTheDescriptor) {
  hw::Descriptor d = Desc("SERIAL1234");
  // The serial text is present, but its offset points outside the data and must not be followed.
  d.serial_offset = 5000;  // beyond Size
  AddDisk(Disk{0, d, false});
  EXPECT_EQ(DiskId(), "(none:)");
  // No serial offset: nothing to decode, the drive is passed over.
  ResetAll();
  hw::Descriptor no_serial = Desc("X");
  // Leaves the serial offset at 0, which means that the drive reports none.
  no_serial.serial.reset();
  AddDisk(Disk{0, no_serial, false});
  EXPECT_EQ(DiskId(), "(none:)");
  // Vendor and product are optional.
  ResetAll();
  SetWindows(10, 0);
  hw::Descriptor bare = Desc("SERIAL1234");
  bare.vendor = "";
  AddDisk(Disk{0, bare, false});
  // With no vendor the product follows the serial directly, without a space.
  EXPECT_EQ(DiskId(), "SERIAL1234Disk 1000");
}

// --- processor -------------------------------------------------------------------

TEST_F(HardwareTest, CpuTextIsVendorSignatureBrand) {
  // The vendor text comes out as GenuineIntel in spite of the o. The signature is printed as plain
  // hexadecimal, 306c3, and the brand loses its outer spaces.
  plat::sim::SetCpu("GenuineIotel", 0x306C3, 0, "  Intel(R) Xeon(R) CPU E3-1230 v3 @ 3.30GHz  ");
  std::string cpu;
  PopMgr::GetCpuString2(cpu);
  EXPECT_EQ(cpu, "GenuineIntel,306c3,Intel(R) Xeon(R) CPU E3-1230 v3 @ 3.30GHz");

  // Cached for the process: another processor is not looked at.
  const int calls = plat::sim::CpuidCallCount();
  SetIntelCpu();
  std::string again;
  PopMgr::GetCpuString2(again);
  EXPECT_EQ(again, cpu);
  EXPECT_EQ(plat::sim::CpuidCallCount(), calls);
}

TEST_F(HardwareTest, CpuWithoutBrandLeavesTrailingComma) {
  SetIntelCpu();
  // The brand is spread over leaves 0x80000002 to 0x80000004. With 0x80000003 as the highest, the
  // last part is missing and the brand is left out as a whole.
  plat::sim::SetCpuLeaf(0x80000000u, {0x80000003u, 0, 0, 0});
  std::string cpu;
  PopMgr::GetCpuString2(cpu);
  EXPECT_EQ(cpu, "GenuineIntel,906ea,");

  // Highest basic leaf 0: no signature is read.
  ResetAll();
  // The new processor is seen only because the reset above also drops the cached text.
  plat::sim::SetCpu("AuthenticAMD", 0x800F11, 0);
  plat::CpuidRegs leaf0;
  plat::Cpuid(0, &leaf0);
  // Only eax changes, so the vendor in the other registers stays readable. The signature belongs
  // to leaf 1, which now counts as absent, and 0 is printed in place of 800f11.
  leaf0.eax = 0;
  plat::sim::SetCpuLeaf(0, leaf0);
  PopMgr::GetCpuString2(cpu);
  EXPECT_EQ(cpu, "AuthenticAMD,0,");
}

}  // namespace
