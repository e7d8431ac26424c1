// Hardware texts of the version-2 machine id: the MAC address of a physical
// network card (wired before wireless, mac_address.h), the identity of the
// first fixed disk (disk_serial.h) and a processor description
// (processor_text.h). Everything here runs synchronously on the caller's
// thread; only the processor text has a lock (and a cache) of its own.
#pragma once

#include <cstdint>
#include <string>

namespace PopMgr {

// Flag bits of HardwareInfo::flags; the low byte goes into the id.
constexpr uint32_t HW_MAC = 0x01;
constexpr uint32_t HW_DISK = 0x02;
constexpr uint32_t HW_CPU = 0x08;
constexpr uint32_t ID_FROM_GUID = 0x10;
constexpr uint32_t ID_FROM_HASH = 0x20;

struct HardwareInfo {
  std::string mac;     // 12 upper-case hexadecimal digits
  std::string disk;    // serial followed by model, or by vendor and product
  std::string cpu;     // "vendor,signature,brand"
  uint32_t flags = 0;  // HW_* bits of the members that hold text
};

// Fills the members named by `mask` that are not flagged yet and sets their flags.
void CollectHardware(HardwareInfo& hw, uint32_t mask);

}  // namespace PopMgr
