// Network card MAC addresses for the machine id: the permanent address that
// the NDIS driver of each registered network card reports (the smallest
// text wins), or the adapter address that NetBIOS reports. Each writes 12
// upper-case hexadecimal digits into `out` (bounded by `size`) and returns
// true on success, leaving `out` untouched otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

bool ReadNetworkCardMac(char* out, size_t size);
bool ReadNetBiosMac(char* out, size_t size);

// "%02X%02X%02X%02X%02X%02X" of six address bytes.
std::string FormatMac(const uint8_t* address);
