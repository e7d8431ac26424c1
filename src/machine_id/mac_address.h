// Network card MAC addresses for the machine ids, as 12 upper-case
// hexadecimal digits.
//
// Version 1: the permanent address that the NDIS driver of each registered
// network card reports (the smallest text wins), or the adapter address that
// NetBIOS reports. Each writes into `out` (bounded by `size`) and returns
// true on success, leaving `out` untouched otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "machine_id/hardware_info.h"

bool ReadNetworkCardMac(char* out, size_t size);
bool ReadNetBiosMac(char* out, size_t size);

namespace PopMgr {

// "%02X%02X%02X%02X%02X%02X" of six address bytes.
std::string FormatMac(const uint8_t* address);

// Version 2: a physical card, wired before wireless.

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

}  // namespace PopMgr
