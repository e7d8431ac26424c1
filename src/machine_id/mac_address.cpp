#include "machine_id/mac_address.h"

#include <cstdio>
#include <cstring>

#include "machine_id/reg_text.h"
#include "platform/codepage.h"
#include "platform/device.h"
#include "platform/ioctl_layout.h"
#include "platform/netbios.h"
#include "platform/registry.h"

namespace io = plat::ioctl;

namespace {

constexpr char16_t kNetworkCardsKey[] =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards";

bool CopyResult(const std::string& text, char* out, size_t size) {
  if (!out || text.size() + 1 > size) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

// The permanent address of the NDIS device of a service, or empty.
std::string QueryPermanentAddress(const std::string& service) {
  std::u16string name = u"\\\\.\\" + plat::MultiByteToWide(plat::kCodePageAnsi, service);
  plat::Device dev = plat::Device::Open(name, plat::kGenericRead | plat::kGenericWrite,
                                        plat::kFileShareRead | plat::kFileShareWrite);
  if (!dev.valid()) return std::string();
  uint8_t oid[4];
  io::PutU32(oid, io::kOid8023PermanentAddress);
  uint8_t address[260] = {};
  uint32_t returned = 0;
  if (!dev.IoControl(io::kNdisQueryGlobalStats, oid, sizeof(oid), address, sizeof(address),
                     &returned) ||
      returned == 0)
    return std::string();
  return FormatMac(address);
}

}  // namespace

std::string FormatMac(const uint8_t* a) {
  char text[13];
  std::snprintf(text, sizeof(text), "%02X%02X%02X%02X%02X%02X", a[0], a[1], a[2], a[3], a[4],
                a[5]);
  return text;
}

bool ReadNetworkCardMac(char* out, size_t size) {
  plat::RegKey cards =
      plat::RegKey::Open(plat::RegRoot::LocalMachine, kNetworkCardsKey, plat::kKeyEnumerateSubKeys);
  if (!cards.valid()) return false;
  std::string taken;
  std::u16string sub;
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

  std::memset(ncb, 0, sizeof(ncb));
  ncb[plat::kNcbCommand] = plat::kNcbReset;
  ncb[plat::kNcbLanaNum] = lana;
  plat::Netbios(ncb, nullptr, 0);

  std::memset(ncb, 0, sizeof(ncb));
  ncb[plat::kNcbCommand] = plat::kNcbAstat;
  ncb[plat::kNcbLanaNum] = lana;
  ncb[plat::kNcbCallname] = '*';
  uint8_t status[600] = {};
  if (plat::Netbios(ncb, status, sizeof(status)) != plat::kNrcGoodRet) return false;
  return CopyResult(FormatMac(status + plat::kAdapterStatusAddress), out, size);
}
