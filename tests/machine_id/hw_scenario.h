// Scripted hardware for machine-id tests: drives, SCSI ports and network cards
// described as small tables and installed into the simulated devices and
// registry, plus builders of the byte answers that their drivers give.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/device.h"
#include "platform/ioctl_layout.h"
#include "platform/registry.h"
#include "platform/sim/sim_device.h"
#include "platform/sim/sim_registry.h"
#include "text/bytes.h"

namespace hw {

namespace plat = PopMgr::plat;

namespace io = plat::ioctl;
using Bytes = std::vector<uint8_t>;

inline std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// One answer of a device: the first rule whose code (and input byte, when
// given) matches answers; no matching rule fails the request.
struct Rule {
  uint32_t code = 0;
  bool ok = true;
  Bytes reply;
  int in_offset = -1;  // when >= 0, the rule needs in[in_offset] == in_value
  uint8_t in_value = 0;
};

struct DeviceScript {
  std::u16string name;
  std::vector<Rule> rules;
  bool denyWithAccess = false;  // opens asking for access rights fail
};

inline plat::sim::IoHandler Responder(std::vector<Rule> rules) {
  return [rules](const plat::sim::IoRequest& r, Bytes* out) {
    for (const Rule& rule : rules) {
      if (rule.code != r.code) continue;
      if (rule.in_offset >= 0 && (static_cast<size_t>(rule.in_offset) >= r.in.size() ||
                                  r.in[rule.in_offset] != rule.in_value))
        continue;
      if (rule.ok) *out = rule.reply;
      return rule.ok;
    }
    return false;
  };
}

inline void Install(const std::vector<DeviceScript>& devices) {
  for (const auto& d : devices)
    plat::sim::AddDevice(d.name, plat::sim::SimDevice{Responder(d.rules), d.denyWithAccess});
}

inline std::u16string Drive(int n) { return U16("\\\\.\\PhysicalDrive" + std::to_string(n)); }
inline std::u16string ScsiPort(int n) { return U16("\\\\.\\Scsi" + std::to_string(n) + ":"); }

// ATA text field: two characters per word, the first in the high byte.
inline void PutAtaText(Bytes* identify, size_t offset, const std::string& text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    char c = i < text.size() ? text[i] : ' ';
    (*identify)[offset + (i ^ 1)] = static_cast<uint8_t>(c);
  }
}

// 512 bytes of IDENTIFY data with a serial (words 10-19) and model (27-46).
inline Bytes Identify(const std::string& serial, const std::string& model = "MODEL X") {
  Bytes d(io::kIdentifyDataSize, 0);
  PutAtaText(&d, 20, serial, 20);
  if (!model.empty()) PutAtaText(&d, 54, model, 40);
  return d;
}

// GETVERSIONINPARAMS with the given device map.
inline Bytes SmartVersion(uint8_t ide_device_map) {
  Bytes v(io::kGetVersionInParamsSize, 0);
  v[0] = 1;
  v[io::kGviIdeDeviceMap] = ide_device_map;
  return v;
}

// SENDCMDOUTPARAMS header followed by IDENTIFY data.
inline Bytes SmartReply(const Bytes& identify) {
  Bytes r(io::kScoBuffer, 0);
  PopMgr::StoreLe32(r.data(), static_cast<uint32_t>(identify.size()));
  r.insert(r.end(), identify.begin(), identify.end());
  return r;
}

// SRB_IO_CONTROL, then SENDCMDOUTPARAMS with IDENTIFY data.
inline Bytes ScsiReply(const Bytes& identify) {
  Bytes r(io::kSrbIoControlSize, 0);
  PopMgr::StoreLe32(r.data(), io::kSrbIoControlSize);
  Bytes smart = SmartReply(identify);
  r.insert(r.end(), smart.begin(), smart.end());
  return r;
}

// STORAGE_DEVICE_DESCRIPTOR followed by null-terminated texts. A serial of
// std::nullopt leaves SerialNumberOffset at 0; serial_offset overrides it.
struct Descriptor {
  std::optional<std::string> serial;
  std::string vendor;
  std::string product;
  bool removable = false;
  uint32_t bus_type = 11;  // BusTypeSata
  std::optional<uint32_t> serial_offset;
  bool serial_null = true;  // false: the serial ends the data without a null
};

inline Bytes StorageDescriptor(const Descriptor& d) {
  Bytes b(io::kStorageDeviceDescriptorSize, 0);
  auto add = [&b](const std::string& text, bool null) {
    uint32_t at = static_cast<uint32_t>(b.size());
    b.insert(b.end(), text.begin(), text.end());
    if (null) b.push_back(0);
    return at;
  };
  uint32_t vendor = d.vendor.empty() ? 0 : add(d.vendor, true);
  uint32_t product = d.product.empty() ? 0 : add(d.product, true);
  uint32_t serial = d.serial ? add(*d.serial, d.serial_null) : 0;
  if (d.serial_offset) serial = *d.serial_offset;
  PopMgr::StoreLe32(b.data() + io::kSddVersion,
                    static_cast<uint32_t>(io::kStorageDeviceDescriptorSize));
  PopMgr::StoreLe32(b.data() + io::kSddSize, static_cast<uint32_t>(b.size()));
  b[io::kSddRemovableMedia] = d.removable ? 1 : 0;
  PopMgr::StoreLe32(b.data() + io::kSddVendorIdOffset, vendor);
  PopMgr::StoreLe32(b.data() + io::kSddProductIdOffset, product);
  PopMgr::StoreLe32(b.data() + io::kSddSerialNumberOffset, serial);
  PopMgr::StoreLe32(b.data() + io::kSddBusType, d.bus_type);
  return b;
}

// Rules of a drive for the four methods.
inline Rule SmartVersionRule(uint8_t map) {
  return Rule{io::kSmartGetVersion, true, SmartVersion(map)};
}
inline Rule IdentifyRule(const std::string& serial) {
  return Rule{io::kSmartRcvDriveData, true, SmartReply(Identify(serial))};
}
inline Rule StorageRule(const Descriptor& d) {
  Rule r;
  r.code = io::kStorageQueryProperty;
  r.reply = StorageDescriptor(d);
  return r;
}
inline Rule StorageRule(const std::string& serial) {
  Descriptor d;
  d.serial = serial;
  return StorageRule(d);
}
inline Rule Fails(uint32_t code) {
  Rule r;
  r.code = code;
  r.ok = false;
  return r;
}
// A SCSI target answering IDENTIFY (bDriveNumber is byte 40 of the buffer).
inline Rule ScsiTargetRule(int target, const std::string& serial,
                           const std::string& model = "MODEL X") {
  return Rule{io::kScsiMiniport, true, ScsiReply(Identify(serial, model)), 40,
              static_cast<uint8_t>(target)};
}

// A network card: its NetworkCards subkey with "ServiceName" and the NDIS
// device "\\.\<service>" answering the permanent address (or failing).
struct NetCard {
  std::u16string subkey;
  std::u16string service;
  std::optional<std::array<uint8_t, 6>> mac;  // nullopt: the query fails
  bool empty_answer = false;                  // succeeds with 0 bytes
};

constexpr char16_t kNetworkCardsKey[] =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards";

inline void InstallCards(const std::vector<NetCard>& cards) {
  using namespace plat::sim;
  PutKey(plat::RegRoot::LocalMachine, RegView::Default, kNetworkCardsKey);
  for (const auto& c : cards) {
    std::u16string key = std::u16string(kNetworkCardsKey) + u"\\" + c.subkey;
    PutString(plat::RegRoot::LocalMachine, RegView::Default, key, u"ServiceName", c.service);
    Rule rule;
    rule.code = io::kNdisQueryGlobalStats;
    rule.ok = c.mac.has_value() || c.empty_answer;
    rule.in_offset = 0;
    rule.in_value = 0x01;
    if (c.mac) rule.reply.assign(c.mac->begin(), c.mac->end());
    AddDevice(u"\\\\.\\" + c.service, SimDevice{Responder({rule})});
  }
}

}  // namespace hw
