/*
 * Gathers the requested hardware texts, each from its own reader, and flags only those that are
 * not empty.
 */
#include "machine_id/hardware_info.h"

#include "machine_id/disk_serial.h"
#include "machine_id/mac_address.h"
#include "machine_id/processor_text.h"

namespace PopMgr {

void CollectHardware(HardwareInfo& hw, uint32_t mask) {
  // Members already flagged are skipped: flags 0x01 with mask 0x0B leaves 0x0A, disk and
  // processor.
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

}  // namespace PopMgr
