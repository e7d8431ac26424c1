#include "machine_id/hardware_info.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "machine_id/hardware_adapters.h"
#include "machine_id/os_version.h"
#include "platform/codepage.h"
#include "platform/cpu.h"
#include "platform/device.h"
#include "platform/ioctl_layout.h"
#include "platform/registry.h"
#include "text/bytes.h"
#include "text/text.h"

namespace PopMgr {
namespace {

constexpr char16_t kNetworkCardsKey[] =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards";
constexpr char16_t kNetClassKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";

constexpr uint32_t kMaxNetworkCards = 100;
constexpr uint32_t kMaxClassSubkeys = 256;
constexpr uint32_t kValueBytes = 520;  // 260 UTF-16 units
constexpr long kBusTypePci = 5;
constexpr int kMaxDrives = 16;

namespace io = plat::ioctl;

// NDIS_PHYSICAL_MEDIUM values.
constexpr uint32_t kMediumWirelessLan = 1;
constexpr uint32_t kMediumNative80211 = 9;
constexpr uint32_t kMedium8023 = 14;

constexpr size_t kDescriptorBytes = 1000;  // STORAGE_DEVICE_DESCRIPTOR buffer
constexpr size_t kSendCmdInBytes = 32;     // SENDCMDINPARAMS without its data
constexpr size_t kSendCmdOutBytes = 529;   // SENDCMDOUTPARAMS with 512 data bytes
constexpr size_t kIdentifySerial = 20;     // words 10 to 19
constexpr size_t kIdentifySerialBytes = 20;
constexpr size_t kIdentifyModel = 54;  // words 27 to 46
constexpr size_t kIdentifyModelBytes = 40;
constexpr size_t kDescriptorTextMax = 259;

// The register's four bytes as the processor stores them (little-endian).
void PutRegister(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

// A string value: REG_SZ or REG_EXPAND_SZ, an even byte count and, unless
// empty, a terminating null. The text ends at its first null.
bool ReadString(const plat::RegKey& key, std::u16string_view name, std::u16string* out) {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (key.QueryValue(name, &type, &data, kValueBytes) != plat::kErrorSuccess) return false;
  if (type != plat::kRegSz && type != plat::kRegExpandSz) return false;
  if (data.size() % 2 != 0) return false;
  size_t units = data.size() / 2;
  if (units && (data[2 * units - 2] | data[2 * units - 1]) != 0) return false;
  *out = DecodeUtf16Le(data);
  return true;
}

// The decimal number at the start of the text, as _wtoi reads it.
long DecimalValue(const std::u16string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  long value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    value = value * 10 + (text[i] - u'0');
    if (value > 0x7FFFFFFF) return negative ? -0x7FFFFFFF : 0x7FFFFFFF;
  }
  return negative ? -value : value;
}

std::string UpToNull(const char* p, size_t max) {
  const void* end = std::memchr(p, 0, max);
  return std::string(p, end ? static_cast<size_t>(static_cast<const char*>(end) - p) : max);
}

std::string MacText(const uint8_t* a) {
  char text[16];
  std::snprintf(text, sizeof(text), "%02X%02X%02X%02X%02X%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return text;
}

// The candidate keeps the smallest MAC text.
void TakeSmaller(std::string& candidate, const std::string& mac) {
  if (candidate.empty() || std::strcmp(mac.c_str(), candidate.c_str()) < 0) candidate = mac;
}

// IOCTL_NDIS_QUERY_GLOBAL_STATS; counts only with a non-zero byte count.
bool QueryOid(const plat::Device& device, uint32_t oid, uint8_t* out, uint32_t size) {
  uint8_t in[4];
  for (int i = 0; i < 4; ++i) in[i] = static_cast<uint8_t>(oid >> (8 * i));
  uint32_t returned = 0;
  return device.IoControl(io::kNdisQueryGlobalStats, in, sizeof(in), out, size, &returned) &&
         returned != 0;
}

std::u16string DriveName(int n) {
  std::u16string name = u"\\\\.\\PhysicalDrive";
  for (char c : std::to_string(n)) name += static_cast<char16_t>(c);
  return name;
}

// An ATA text of the IDENTIFY data: pairs put right, cut at the first null,
// white space trimmed.
std::string AtaText(const uint8_t* data, size_t length) {
  char buffer[64] = {};
  std::memcpy(buffer, data, length);
  FixAtaString(buffer, length);
  return std::string(TrimAsciiSpace(UpToNull(buffer, length)));
}

// The descriptor's text at `offset`, at most `max` characters; nothing
// outside the buffer is read.
std::string DescriptorText(const std::vector<uint8_t>& desc, uint32_t offset, size_t max) {
  if (offset >= desc.size()) return std::string();
  size_t avail = desc.size() - offset;
  return UpToNull(reinterpret_cast<const char*>(desc.data()) + offset, avail < max ? avail : max);
}

bool SkippedBus(uint32_t bus) {
  switch (bus) {
    case 1:   // BusTypeScsi
    case 4:   // BusType1394
    case 7:   // BusTypeUsb
    case 10:  // BusTypeiScsi
    case 14:  // BusTypeVirtual
    case 15:  // BusTypeFileBackedVirtual
      return true;
    default:
      return false;
  }
}

// Descriptor serials need their pairs swapped before Windows 8 (6.2).
int DescriptorSwap() {
  const plat::OsVersionInfoEx& v = GetOSVersionCheck()->m_info;
  bool win8 = v.dwMajorVersion > 6 || (v.dwMajorVersion == 6 && v.dwMinorVersion >= 2);
  return win8 ? 0 : 1;
}

std::mutex g_cpuLock;
char g_cpuCache[128];  // at most 127 characters; empty until the first reading

// Calls visit(subkey) for every subkey of the network adapter class key that
// opens, in index order, until visit returns false. False when the class key
// itself cannot be opened.
template <class Visit>
bool ForEachAdapterClass(Visit visit) {
  plat::RegKey classes =
      plat::RegKey::Open(plat::RegRoot::LocalMachine, kNetClassKey, plat::kKeyEnumerateSubKeys);
  if (!classes.valid()) return false;
  for (uint32_t i = 0; i < kMaxClassSubkeys; ++i) {
    std::u16string name;
    if (classes.EnumSubKey(i, &name, 260) != plat::kErrorSuccess) break;
    plat::RegKey sub = classes.OpenSub(name, plat::kKeyQueryValue);
    if (sub.valid() && !visit(sub)) break;
  }
  return true;
}

}  // namespace

void CollectHardware(HardwareInfo& hw, uint32_t mask) {
  mask &= ~hw.flags;
  if (mask & HW_MAC) {
    int found = ReadAdapterMac(hw);
    if (!found) found = ReadAdaptersInfoMac(hw);
    if (found && !hw.mac.empty()) hw.flags |= HW_MAC;
  }
  if (mask & HW_DISK) {
    if (ReadDiskId(hw.disk) && !hw.disk.empty()) hw.flags |= HW_DISK;
  }
  if (mask & HW_CPU) {
    GetCpuString2(hw.cpu);
    if (!hw.cpu.empty()) hw.flags |= HW_CPU;
  }
}

int ReadAdapterMac(HardwareInfo& hw) {
  plat::RegKey cards =
      plat::RegKey::Open(plat::RegRoot::LocalMachine, kNetworkCardsKey, plat::kKeyEnumerateSubKeys);
  if (!cards.valid()) return 0;
  std::string wired, wireless;
  for (uint32_t i = 0; i < kMaxNetworkCards; ++i) {
    std::u16string name;
    if (cards.EnumSubKey(i, &name, 260) != plat::kErrorSuccess) break;
    plat::RegKey card = cards.OpenSub(name, plat::kKeyQueryValue);
    if (!card.valid()) continue;
    std::u16string service;
    if (!ReadString(card, u"ServiceName", &service)) continue;
    int physical = 0, is_wireless = 0;
    int found = ClassifyAdapter(service, physical, is_wireless);
    if (found == 1 && physical == 0) continue;
    std::string mac;
    if (!QueryAdapterMac(service, mac, is_wireless)) continue;
    TakeSmaller(is_wireless ? wireless : wired, mac);
  }
  if (!wired.empty())
    hw.mac = wired;
  else if (!wireless.empty())
    hw.mac = wireless;
  else
    return 0;
  return 1;
}

int ClassifyAdapter(const std::u16string& service, int& physical, int& wireless) {
  physical = 0;
  wireless = 0;
  bool opened = ForEachAdapterClass([&](const plat::RegKey& sub) {
    std::u16string id;
    if (!ReadString(sub, u"NetCfgInstanceId", &id) || !EqualsIgnoreAsciiCase(id, service)) return true;
    std::u16string bus;
    if (ReadString(sub, u"BusType", &bus) && DecimalValue(bus) == kBusTypePci) {
      physical = 1;
      std::u16string desc;
      if (ReadString(sub, u"DriverDesc", &desc) && ContainsIgnoreAsciiCase(desc, u"wireless"))
        wireless = 1;
      if (!wireless) {
        plat::RegKey ndi = sub.OpenSub(u"NDI\\Interfaces", plat::kKeyQueryValue);
        std::u16string lower;
        if (ndi.valid() && ReadString(ndi, u"LowerRange", &lower) &&
            (ContainsIgnoreAsciiCase(lower, u"wlan") || ContainsIgnoreAsciiCase(lower, u"vwifi")))
          wireless = 1;
      }
    }
    return false;  // the matching subkey ends the walk, whatever its bus
  });
  return opened ? 1 : 0;
}

int QueryAdapterMac(const std::u16string& service, std::string& out, int& wireless) {
  plat::Device device =
      plat::Device::Open(u"\\\\.\\" + service, plat::kGenericRead,
                         plat::kFileShareRead | plat::kFileShareWrite, plat::kFileAttributeNormal);
  if (!device.valid()) return 0;
  uint8_t medium_bytes[4] = {};
  uint32_t medium = 0;
  if (QueryOid(device, io::kOidGenPhysicalMediumEx, medium_bytes, sizeof(medium_bytes)) &&
      (medium = LoadLe32(medium_bytes)) != 0) {
    if (medium == kMediumWirelessLan || medium == kMediumNative80211) {
      wireless = 1;
    } else if (medium != kMedium8023) {
      wireless = 0;
      return 0;
    }
  } else {
    std::memset(medium_bytes, 0, sizeof(medium_bytes));
    if (QueryOid(device, io::kOidGenPhysicalMedium, medium_bytes, sizeof(medium_bytes))) {
      medium = LoadLe32(medium_bytes);
      switch (medium) {
        case 2:   // cable modem
        case 3:   // phone line
        case 7:   // IEEE 1394
        case 8:   // wireless WAN
        case 10:  // Bluetooth
        case 12:  // WiMAX
        case 16:  // IrDA
        case 17:  // wired WAN
        case 18:  // wired CoWAN
          return 0;
        case kMediumWirelessLan:
        case kMediumNative80211:
          wireless = 1;
          break;
        default:
          wireless = 0;
          break;
      }
    }
  }
  uint8_t address[6] = {};
  if (!QueryOid(device, io::kOid8023PermanentAddress, address, sizeof(address))) return 0;
  out = MacText(address);
  return 1;
}

int ReadAdaptersInfoMac(HardwareInfo& hw) {
  hw.mac.clear();
  std::vector<std::u16string> physical;
  if (!ListPhysicalAdapters(physical)) return 0;
  std::vector<AdapterRecord> records;
  if (!ReadAdaptersInfo(&records)) return 0;
  std::string wired, wireless;
  for (const AdapterRecord& record : records) {
    if (record.address_length != 6) continue;
    std::u16string name = plat::MultiByteToWide(plat::kCodePageThreadAnsi, record.name);
    for (const std::u16string& entry : physical) {
      if (!EqualsIgnoreAsciiCase(name, entry)) continue;
      bool is_wireless;
      if (record.type == 71) {  // IF_TYPE_IEEE80211
        is_wireless = true;
      } else if (record.type == 6) {  // MIB_IF_TYPE_ETHERNET
        is_wireless = ContainsIgnoreAsciiCase(record.description, "wifi") ||
                      ContainsIgnoreAsciiCase(record.description, "wireless");
      } else {
        continue;
      }
      TakeSmaller(is_wireless ? wireless : wired, MacText(record.address.data()));
    }
  }
  hw.mac = !wired.empty() ? wired : wireless;
  return hw.mac.empty() ? 0 : 1;
}

int ListPhysicalAdapters(std::vector<std::u16string>& list) {
  list.clear();
  ForEachAdapterClass([&](const plat::RegKey& sub) {
    std::u16string bus, id;
    if (ReadString(sub, u"BusType", &bus) && DecimalValue(bus) == kBusTypePci &&
        ReadString(sub, u"NetCfgInstanceId", &id))
      list.push_back(id);
    return true;
  });
  return list.empty() ? 0 : 1;
}

int ReadDiskId(std::string& disk) {
  disk.clear();
  for (int n = 0; n < kMaxDrives; ++n) {
    const std::u16string name = DriveName(n);
    std::vector<uint8_t> desc(kDescriptorBytes, 0);
    {
      plat::Device device =
          plat::Device::Open(name, 0, plat::kFileShareRead | plat::kFileShareWrite);
      if (!device.valid()) continue;
      uint8_t query[io::kStoragePropertyQuerySize] = {};  // StorageDeviceProperty, standard query
      uint32_t returned = 0;
      if (!device.IoControl(io::kStorageQueryProperty, query, sizeof(query), desc.data(),
                            static_cast<uint32_t>(desc.size()), &returned))
        continue;
    }
    if (desc[io::kSddRemovableMedia] != 0 || SkippedBus(LoadLe32(&desc[io::kSddBusType]))) continue;

    // ATA identity.
    {
      plat::Device device = plat::Device::Open(name, plat::kGenericRead | plat::kGenericWrite,
                                               plat::kFileShareRead | plat::kFileShareWrite,
                                               plat::kFileAttributeNormal);
      if (device.valid()) {
        uint8_t version[io::kGetVersionInParamsSize] = {};
        uint32_t returned = 0;
        bool version_ok =
            device.IoControl(io::kSmartGetVersion, nullptr, 0, version, sizeof(version), &returned);
        uint8_t in[kSendCmdInBytes] = {};
        in[io::kSciDriveRegs + io::kIdeCommand] = io::kAtaIdentifyDevice;
        std::vector<uint8_t> out(kSendCmdOutBytes, 0);
        bool data_ok = device.IoControl(io::kSmartRcvDriveData, in, sizeof(in), out.data(),
                                        static_cast<uint32_t>(out.size()), &returned);
        device.Close();
        if (version_ok && data_ok) {
          const uint8_t* identify = out.data() + io::kScoBuffer;
          std::string serial = AtaText(identify + kIdentifySerial, kIdentifySerialBytes);
          std::string model = AtaText(identify + kIdentifyModel, kIdentifyModelBytes);
          if (!serial.empty()) {
            disk = serial + model;
            return 1;
          }
        }
      }
    }

    // Descriptor identity.
    const uint32_t size = LoadLe32(&desc[io::kSddSize]);
    const uint32_t vendor_offset = LoadLe32(&desc[io::kSddVendorIdOffset]);
    const uint32_t product_offset = LoadLe32(&desc[io::kSddProductIdOffset]);
    const uint32_t serial_offset = LoadLe32(&desc[io::kSddSerialNumberOffset]);
    if (!(vendor_offset < size && product_offset < size && serial_offset < size)) continue;
    if (serial_offset != 0)
      DecodeDescriptorSerial(DescriptorText(desc, serial_offset, kDescriptorTextMax), disk,
                             DescriptorSwap());
    if (disk.empty()) continue;
    std::string second;
    if (vendor_offset != 0) second = DescriptorText(desc, vendor_offset, kDescriptorTextMax);
    if (!second.empty()) second = std::string(TrimSpaces(second));
    if (product_offset != 0)
      second += DescriptorText(desc, product_offset, kDescriptorTextMax - second.size());
    if (!second.empty()) disk += TrimSpaces(second);
    return 1;
  }
  return 0;
}

void FixAtaString(char* buffer, size_t length) {
  if (!buffer || length < 2 || length % 2 != 0) return;
  size_t k = 0;
  while (k < length && buffer[k] == ' ') ++k;
  if (k != 0) {
    size_t rest = length - k;
    if (rest < 2 || rest % 2 != 0) return;
    std::memmove(buffer, buffer + k, rest);
    std::memset(buffer + rest, ' ', k);
    length = rest;
  }
  for (size_t i = 0; i + 1 < length; i += 2) {
    char c = buffer[i];
    buffer[i] = buffer[i + 1];
    buffer[i + 1] = c;
  }
}

void DecodeDescriptorSerial(const std::string& text, std::string& disk, int swap) {
  const std::string serial = UpToNull(text.c_str(), text.size());
  if (serial.size() >= 41 || serial.size() < 4) return;
  std::string work;
  bool hex = serial.size() == 40;
  for (size_t i = 0; hex && i < serial.size(); ++i) hex = IsHexDigit(serial[i]);
  if (hex) {
    for (size_t i = 0; i < 40; i += 2)
      work += static_cast<char>((HexDigitValue(serial[i]) << 4) | HexDigitValue(serial[i + 1]));
  } else {
    work = serial;
  }
  work = UpToNull(work.c_str(), work.size());
  if (swap == 1) FixAtaString(&work[0], work.size());
  disk = std::string(TrimAsciiSpace(work));
}

void GetCpuString2(std::string& cpu) {
  std::lock_guard<std::mutex> lock(g_cpuLock);
  if (g_cpuCache[0] != 0) {
    cpu = g_cpuCache;
    return;
  }
  plat::CpuidRegs regs;
  plat::Cpuid(0, &regs);
  char vendor[32] = {};
  PutRegister(vendor, regs.ebx);
  PutRegister(vendor + 4, regs.edx);
  PutRegister(vendor + 8, regs.ecx);
  uint32_t signature = 0;
  if (regs.eax >= 1) {
    plat::CpuidRegs leaf1;
    plat::Cpuid(1, &leaf1);
    signature = leaf1.eax;
  }
  char brand[64] = {};
  plat::CpuidRegs ext;
  plat::Cpuid(0x80000000u, &ext);
  if (ext.eax >= 0x80000004u) {
    for (uint32_t leaf = 0; leaf < 3; ++leaf) {
      plat::CpuidRegs r;
      plat::Cpuid(0x80000002u + leaf, &r);
      PutRegister(brand + 16 * leaf, r.eax);
      PutRegister(brand + 16 * leaf + 4, r.ebx);
      PutRegister(brand + 16 * leaf + 8, r.ecx);
      PutRegister(brand + 16 * leaf + 12, r.edx);
    }
  }
  std::string vendor_text(TrimSpaces(UpToNull(vendor, sizeof(vendor))));
  std::string brand_text(TrimSpaces(UpToNull(brand, sizeof(brand))));
  if (vendor_text == "GenuineIotel") vendor_text = "GenuineIntel";
  char text[160];
  std::snprintf(text, sizeof(text), "%s,%x,%s", vendor_text.c_str(), signature, brand_text.c_str());
  cpu = text;
  size_t n = std::min(cpu.size(), sizeof(g_cpuCache) - 1);
  std::memcpy(g_cpuCache, cpu.data(), n);
  g_cpuCache[n] = 0;
}

void ResetCpuString2CacheForTest() {
  std::lock_guard<std::mutex> lock(g_cpuLock);
  g_cpuCache[0] = 0;
}

}  // namespace PopMgr
