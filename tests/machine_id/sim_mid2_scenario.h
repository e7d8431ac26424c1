// Scripted hardware for the version-2 machine id: network cards with their
// class-key entries and NDIS answers, fixed and removable disks, a processor,
// and a reset of every simulated facility and process-wide cache involved.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "hw_scenario.h"
#include "machine_id/crc8.h"
#include "machine_id/hardware_info.h"
#include "machine_id/mid2.h"
#include "machine_id/processor_text.h"
#include "machine_id/os_version.h"
#include "platform/device.h"
#include "platform/sim/facility.h"
#include "platform/sim/sim_adapters.h"
#include "platform/sim/sim_codepage.h"
#include "platform/sim/sim_cpu.h"
#include "platform/sim/sim_osversion.h"
#include "platform/sim/sim_security.h"
#include "text/bytes.h"

namespace mid2test {

namespace plat = PopMgr::plat;

using hw::Bytes;
using Mac = std::array<uint8_t, 6>;
namespace io = plat::ioctl;
constexpr auto kLM = plat::RegRoot::LocalMachine;
constexpr auto kDefault = plat::sim::RegView::Default;

constexpr char16_t kNetClassKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr char16_t kMid2Key[] = u"SOFTWARE\\ComCorvid";

inline void ResetAll() {
  plat::sim::ResetAll();
  PopMgr::ResetOSVersionCheckForTest();
  PopMgr::ResetCpuString2CacheForTest();
  PopMgr::ResetMid2IdTextForTest();
}

// Windows 10 (descriptor serials are not swapped) or Windows 7.
inline void SetWindows(uint32_t major, uint32_t minor) {
  plat::sim::OsVersionScenario s;
  s.major = s.rtlMajor = major;
  s.minor = s.rtlMinor = minor;
  plat::sim::SetOsVersion(s);
  PopMgr::ResetOSVersionCheckForTest();
}

inline std::string MacText(const Mac& m) {
  char t[16];
  std::snprintf(t, sizeof(t), "%02X%02X%02X%02X%02X%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
  return t;
}

// A network card: a NetworkCards entry, optionally a class-key entry, and
// the NDIS device "\\.\<service>".
struct Card {
  Card(std::u16string service_name, const Mac& address)
      : service(std::move(service_name)), mac(address) {}
  std::u16string service;
  Mac mac{};
  bool mac_answers = true;
  int medium_ex = 14;  // OID_GEN_PHYSICAL_MEDIUM_EX answer; -1: the query fails
  int medium = -1;     // OID_GEN_PHYSICAL_MEDIUM answer; -1: the query fails
  bool in_network_cards = true;
  bool in_class = true;
  std::u16string bus_type = u"5";  // PCI
  std::u16string driver_desc = u"Gigabit Ethernet Controller";
  std::u16string lower_range;  // "NDI\Interfaces" LowerRange; empty: no such key
  bool device = true;
};

inline plat::sim::SimAdapter Adapter(const std::string& name, const std::string& description,
                                     uint32_t type, const std::vector<uint8_t>& mac,
                                     const std::string& gateway = std::string()) {
  plat::sim::SimAdapter a;
  a.name = name;
  a.description = description;
  a.type = type;
  a.mac = mac;
  a.gateway = gateway;
  return a;
}

inline Bytes U32(uint32_t v) {
  Bytes b(4);
  PopMgr::StoreLe32(b.data(), v);
  return b;
}

inline void AddCardDevice(const Card& c) {
  std::vector<hw::Rule> rules;
  // The first input byte tells the object ids apart.
  if (c.medium_ex >= 0)
    rules.push_back({io::kNdisQueryGlobalStats, true, U32(c.medium_ex), 0, 0x13});
  if (c.medium >= 0) rules.push_back({io::kNdisQueryGlobalStats, true, U32(c.medium), 0, 0x02});
  if (c.mac_answers)
    rules.push_back({io::kNdisQueryGlobalStats, true, Bytes(c.mac.begin(), c.mac.end()), 0, 0x01});
  hw::Install({{u"\\\\.\\" + c.service, rules}});
}

inline void AddCards(const std::vector<Card>& cards) {
  using plat::sim::PutKey;
  using plat::sim::PutString;
  PutKey(kLM, kDefault, hw::kNetworkCardsKey);
  int n = 0;
  for (const Card& c : cards) {
    ++n;
    if (c.in_network_cards)
      PutString(kLM, kDefault,
                std::u16string(hw::kNetworkCardsKey) + u"\\" + hw::U16(std::to_string(n)),
                u"ServiceName", c.service);
    if (c.in_class) {
      char sub[16];
      std::snprintf(sub, sizeof(sub), "%04d", n - 1);
      std::u16string key = std::u16string(kNetClassKey) + u"\\" + hw::U16(sub);
      PutString(kLM, kDefault, key, u"NetCfgInstanceId", c.service);
      PutString(kLM, kDefault, key, u"BusType", c.bus_type);
      PutString(kLM, kDefault, key, u"DriverDesc", c.driver_desc);
      if (!c.lower_range.empty())
        PutString(kLM, kDefault, key + u"\\NDI\\Interfaces", u"LowerRange", c.lower_range);
    }
    if (c.device) AddCardDevice(c);
  }
}

// A physical drive answering the descriptor query and, optionally, ATA
// IDENTIFY through SMART.
struct Disk {
  Disk(int drive, const hw::Descriptor& desc, bool ata_answers = true,
       const std::string& serial = std::string(), const std::string& model = "MODEL X")
      : number(drive), descriptor(desc), ata(ata_answers), ata_serial(serial), ata_model(model) {}
  int number = 0;
  hw::Descriptor descriptor;
  bool ata = true;         // SMART requests succeed
  std::string ata_serial;  // IDENTIFY serial (words 10-19)
  std::string ata_model = "MODEL X";
  bool ata_opens = true;  // false: opens with access rights fail
};

inline void AddDisk(const Disk& d) {
  std::vector<hw::Rule> rules{hw::StorageRule(d.descriptor)};
  if (d.ata) {
    rules.push_back(hw::SmartVersionRule(1));
    rules.push_back(
        {io::kSmartRcvDriveData, true, hw::SmartReply(hw::Identify(d.ata_serial, d.ata_model))});
  }
  hw::Install({{hw::Drive(d.number), rules, !d.ata_opens}});
}

inline void SetIntelCpu() {
  plat::sim::SetCpu("GenuineIntel", 0x906EA, 0xBFEBFBFF, "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
}
constexpr char kIntelCpuText[] = "GenuineIntel,906ea,Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz";

inline std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }
inline std::string A(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// A 44-character id with its flags byte and a correct CRC.
inline std::u16string WithCrc(const std::string& forty, uint8_t flags) {
  char f[4];
  std::snprintf(f, sizeof(f), "%02x", flags);
  std::string head = forty + f;
  char c[4];
  std::snprintf(c, sizeof(c), "%02x", PopMgr::Crc8Maxim(head));
  return W(head + c);
}

inline void StoreM2(const std::u16string& id, uint32_t type = plat::kRegSz) {
  plat::sim::PutString(kLM, kDefault, kMid2Key, u"m2", id, type);
}
inline std::u16string StoredM2() { return plat::sim::GetString(kLM, kDefault, kMid2Key, u"m2"); }
inline std::u16string StoredM2Old() {
  return plat::sim::GetString(kLM, kDefault, kMid2Key, u"m2_old");
}

}  // namespace mid2test
