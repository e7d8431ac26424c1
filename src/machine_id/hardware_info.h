// Hardware texts of the version-2 machine id: the MAC address of a physical
// network card (wired before wireless), the identity of the first fixed disk
// and a processor description. Everything here runs synchronously on the
// caller's thread; only the processor text has a lock (and a cache) of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// MAC of a NetworkCards entry that the class key lists on the PCI bus (every
// entry when the class key cannot be opened) and whose driver reports a
// wired or wireless LAN medium; the smallest wired MAC, else the smallest
// wireless one. 1 when hw.mac was set.
int ReadAdapterMac(HardwareInfo& hw);

// Looks the adapter's service name up among the class key's subkeys.
// physical: its BusType is 5 (PCI); wireless: its DriverDesc says
// "Wireless" or its LowerRange names wlan or vwifi. 1 when the class key
// could be opened.
int ClassifyAdapter(const std::u16string& service, int& physical, int& wireless);

// Asks the adapter's driver for its medium and permanent address. The medium
// may set or clear `wireless` or rule the adapter out. 1 when `out` received
// the MAC text.
int QueryAdapterMac(const std::u16string& service, std::string& out, int& wireless);

// MAC from the adapter list, for adapters that ListPhysicalAdapters names.
// Empties hw.mac first; 1 when hw.mac is not empty afterwards.
int ReadAdaptersInfoMac(HardwareInfo& hw);

// "NetCfgInstanceId" of every class subkey on the PCI bus. 1 when the list
// is not empty.
int ListPhysicalAdapters(std::vector<std::u16string>& list);

// Identity of the first fixed disk (drives 0 to 15): ATA serial and model,
// else descriptor serial, vendor and product. 1 when `disk` was set.
int ReadDiskId(std::string& disk);

// Undoes the byte order of an ATA text in place: drops leading spaces when
// an even remainder is left, then swaps the bytes of every pair.
void FixAtaString(char* buffer, size_t length);

// Sets `disk` from a storage descriptor serial: 40 hexadecimal digits are
// decoded to 20 bytes; with `swap` the pairs are swapped (FixAtaString);
// white space is trimmed. Texts of 41 or more, or fewer than 4, characters
// leave `disk` unchanged.
void DecodeDescriptorSerial(const std::string& text, std::string& disk, int swap);

// "vendor,signature,brand" from CPUID, cached for the process.
void GetCpuString2(std::string& cpu);

// Tests only: empties the processor-text cache.
void ResetCpuString2CacheForTest();

}  // namespace PopMgr
