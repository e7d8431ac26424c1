#include "machine_id/mac_address.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "machine_id/bounded_text.h"
#include "machine_id/hardware_adapters.h"
#include "machine_id/reg_text.h"
#include "platform/codepage.h"
#include "platform/device.h"
#include "platform/ioctl_layout.h"
#include "platform/netbios.h"
#include "platform/registry.h"
#include "text/bytes.h"
#include "text/text.h"

namespace PopMgr {
namespace io = plat::ioctl;

namespace {

constexpr char16_t kNetworkCardsKey[] =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards";

// IOCTL_NDIS_QUERY_GLOBAL_STATS; counts only with a non-zero byte count.
bool QueryOid(const plat::Device& device, uint32_t oid, uint8_t* out, uint32_t size) {
  uint8_t in[4];
  StoreLe32(in, oid);
  uint32_t returned = 0;
  return device.IoControl(io::kNdisQueryGlobalStats, in, sizeof(in), out, size, &returned) &&
         returned != 0;
}

// The permanent address of the NDIS device of a service, or empty.
std::string QueryPermanentAddress(const std::string& service) {
  std::u16string name = u"\\\\.\\" + plat::MultiByteToWide(plat::kCodePageAnsi, service);
  plat::Device dev = plat::Device::Open(name, plat::kGenericRead | plat::kGenericWrite,
                                        plat::kFileShareRead | plat::kFileShareWrite);
  if (!dev.valid()) return std::string();
  uint8_t address[260] = {};
  if (!QueryOid(dev, io::kOid8023PermanentAddress, address, sizeof(address))) return std::string();
  return FormatMac(address);
}

}  // namespace
}  // namespace PopMgr

// The operations of the version-1 id are global names; their helpers live in PopMgr.
using namespace PopMgr;

// Reads exactly six bytes, so the caller must have them; 00 1A 2B 3C 4D 5E gives "001A2B3C4D5E",
// which with its null fills the 13 bytes.
std::string PopMgr::FormatMac(const uint8_t* a) {
  char text[13];
  std::snprintf(text, sizeof(text), "%02X%02X%02X%02X%02X%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return text;
}

bool ReadNetworkCardMac(char* out, size_t size) {
  plat::RegKey cards =
      plat::RegKey::Open(plat::RegRoot::LocalMachine, kNetworkCardsKey, plat::kKeyEnumerateSubKeys);
  if (!cards.valid()) return false;
  std::string taken;
  std::u16string sub;
  // All cards are visited and the smallest address kept, so the result does not depend on the
  // order of the subkeys. Any enumeration error ends the walk like the end of the list.
  for (uint32_t index = 0; cards.EnumSubKey(index, &sub) == plat::kErrorSuccess; ++index) {
    plat::RegKey card = cards.OpenSub(sub, plat::kKeyQueryValue);
    std::string service;
    if (!card.valid() || !ReadAnsiValue(card, u"ServiceName", 260, &service)) continue;
    std::string candidate = QueryPermanentAddress(service);
    // Upper-case hexadecimal digits sort the same under lstrcmpA and strcmp.
    if (!candidate.empty() && (taken.empty() || candidate < taken)) taken = candidate;
  }
  return !taken.empty() && CopyResult(taken, out, size);
}

bool ReadNetBiosMac(char* out, size_t size) {
  uint8_t ncb[plat::kNcbSize] = {};
  uint8_t lanas[plat::kLanaEnumSize] = {};
  ncb[plat::kNcbCommand] = plat::kNcbEnum;
  if (plat::Netbios(ncb, lanas, sizeof(lanas)) != plat::kNrcGoodRet) return false;
  const uint8_t lana = lanas[plat::kLanaEnumLana];

  // The same control block carries all three commands, so each starts from zeros rather than from
  // the fields the last call left.
  std::memset(ncb, 0, sizeof(ncb));
  ncb[plat::kNcbCommand] = plat::kNcbReset;
  ncb[plat::kNcbLanaNum] = lana;
  // The adapter is reset before it is asked for its status, as NetBIOS on Windows expects. The
  // result is not tested; the status call alone decides success.
  plat::Netbios(ncb, nullptr, 0);

  std::memset(ncb, 0, sizeof(ncb));
  ncb[plat::kNcbCommand] = plat::kNcbAstat;
  ncb[plat::kNcbLanaNum] = lana;
  ncb[plat::kNcbCallname] = '*';
  uint8_t status[600] = {};
  if (plat::Netbios(ncb, status, sizeof(status)) != plat::kNrcGoodRet) return false;
  return CopyResult(FormatMac(status + plat::kAdapterStatusAddress), out, size);
}

namespace PopMgr {
namespace {

constexpr char16_t kNetClassKey[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";

constexpr uint32_t kMaxNetworkCards = 100;
constexpr uint32_t kMaxClassSubkeys = 256;
constexpr uint32_t kValueBytes = 520;  // 260 UTF-16 units
constexpr long kBusTypePci = 5;

// NDIS_PHYSICAL_MEDIUM values.
constexpr uint32_t kMediumWirelessLan = 1;
constexpr uint32_t kMediumNative80211 = 9;
constexpr uint32_t kMedium8023 = 14;

// A string value: REG_SZ or REG_EXPAND_SZ, an even byte count and, unless
// empty, a terminating null. The text ends at its first null.
bool ReadString(const plat::RegKey& key, std::u16string_view name, std::u16string* out) {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (key.QueryValue(name, &type, &data, kValueBytes) != plat::kErrorSuccess) return false;
  if (type != plat::kRegSz && type != plat::kRegExpandSz) return false;
  if (data.size() % 2 != 0) return false;
  size_t units = data.size() / 2;
  // ORing both bytes tests that the last UTF-16 unit is 0. An empty value skips the test and is
  // accepted.
  if (units && (data[2 * units - 2] | data[2 * units - 1]) != 0) return false;
  *out = DecodeUtf16Le(data);
  return true;
}

// The decimal number at the start of the text, as _wtoi reads it.
long DecimalValue(const std::u16string& text) {
  // Leading white space and one sign are accepted, and reading stops at the first other character:
  // " 5x" gives 5, while "x5" and an empty text give 0.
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

// The candidate keeps the smallest MAC text.
void TakeSmaller(std::string& candidate, const std::string& mac) {
  // Both texts are 12 upper-case digits, so text order is also numeric order; an empty candidate
  // means none was taken yet.
  if (candidate.empty() || std::strcmp(mac.c_str(), candidate.c_str()) < 0) candidate = mac;
}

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
  // True says that the class key opened, not that a subkey was visited or matched.
  return true;
}

}  // namespace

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
    int physical = 0, isWireless = 0;
    int found = ClassifyAdapter(service, physical, isWireless);
    if (found == 1 && physical == 0) continue;
    std::string mac;
    if (!QueryAdapterMac(service, mac, isWireless)) continue;
    TakeSmaller(isWireless ? wireless : wired, mac);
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
    if (!ReadString(sub, u"NetCfgInstanceId", &id) || !EqualsIgnoreAsciiCase(id, service))
      return true;
    std::u16string bus;
    if (ReadString(sub, u"BusType", &bus) && DecimalValue(bus) == kBusTypePci) {
      physical = 1;
      std::u16string desc;
      if (ReadString(sub, u"DriverDesc", &desc) && ContainsIgnoreAsciiCase(desc, u"wireless"))
        wireless = 1;
      // The interface list is opened only when the description does not settle the matter; a
      // LowerRange with "wlan" or "vwifi" then marks the card wireless.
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
  uint8_t mediumBytes[4] = {};
  uint32_t medium = 0;
  if (QueryOid(device, io::kOidGenPhysicalMediumEx, mediumBytes, sizeof(mediumBytes)) &&
      (medium = LoadLe32(mediumBytes)) != 0) {
    if (medium == kMediumWirelessLan || medium == kMediumNative80211) {
      wireless = 1;
    } else if (medium != kMedium8023) {
      wireless = 0;
      return 0;
    }
  } else {
    std::memset(mediumBytes, 0, sizeof(mediumBytes));
    if (QueryOid(device, io::kOidGenPhysicalMedium, mediumBytes, sizeof(mediumBytes))) {
      medium = LoadLe32(mediumBytes);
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
  out = FormatMac(address);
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
    if (record.addressLength != 6) continue;
    std::u16string name = plat::MultiByteToWide(plat::kCodePageThreadAnsi, record.name);
    for (const std::u16string& entry : physical) {
      if (!EqualsIgnoreAsciiCase(name, entry)) continue;
      bool isWireless;
      if (record.type == 71) {  // IF_TYPE_IEEE80211
        isWireless = true;
      } else if (record.type == 6) {  // MIB_IF_TYPE_ETHERNET
        isWireless = ContainsIgnoreAsciiCase(record.description, "wifi") ||
                     ContainsIgnoreAsciiCase(record.description, "wireless");
      } else {
        continue;
      }
      TakeSmaller(isWireless ? wireless : wired, FormatMac(record.address.data()));
    }
  }
  hw.mac = !wired.empty() ? wired : wireless;
  return hw.mac.empty() ? 0 : 1;
}

int ListPhysicalAdapters(std::vector<std::u16string>& list) {
  list.clear();
  // Returning true for every subkey makes this a full walk, unlike the one in ClassifyAdapter. A
  // PCI card without a NetCfgInstanceId is left out, having no name to match.
  ForEachAdapterClass([&](const plat::RegKey& sub) {
    std::u16string bus, id;
    if (ReadString(sub, u"BusType", &bus) && DecimalValue(bus) == kBusTypePci &&
        ReadString(sub, u"NetCfgInstanceId", &id))
      list.push_back(id);
    return true;
  });
  // 0 also covers a class key that could not be opened, since the walk's own result is not used.
  return list.empty() ? 0 : 1;
}

}  // namespace PopMgr
