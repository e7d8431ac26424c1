// Adapter list: GetAdaptersInfo as raw bytes. The records are this target's
// IP_ADAPTER_INFO layout (offsets below); portable code parses them. `Next`
// and the other pointers inside a record are addresses into the same buffer,
// as the system wrote them, kPointerSize bytes each.
#pragma once

#include <cstdint>

#include "platform/layout.h"

namespace PopMgr::plat {

constexpr long kErrorBufferOverflow = 111;  // ERROR_BUFFER_OVERFLOW
constexpr long kErrorNoData = 232;          // ERROR_NO_DATA: no adapter

// IP_ADAPTER_INFO of this target, field after field: pointers are
// kPointerSize bytes at offsets aligned to their size, time_t is 8 bytes
// (the Windows half checks every value against the SDK).
namespace adapter_info {
constexpr uint32_t kPointer = static_cast<uint32_t>(kPointerSize);
constexpr uint32_t Align(uint32_t offset, uint32_t to) {
  return static_cast<uint32_t>(AlignUp(offset, to));
}

// IP_ADDR_STRING: Next, IpAddress (char[16]), IpMask (char[16]), Context.
constexpr uint32_t kAddrStringIpAddress = kPointer;
constexpr uint32_t kAddrStringTextSize = 16;
constexpr uint32_t kAddrStringSize = Align(kPointer + 2 * kAddrStringTextSize + 4, kPointer);

constexpr uint32_t kNext = 0;  // pointer to the next record, 0 after the last
constexpr uint32_t kComboIndex = kPointer;
constexpr uint32_t kAdapterName = kComboIndex + 4;  // char[260], null-terminated
constexpr uint32_t kAdapterNameSize = 260;
constexpr uint32_t kDescription = kAdapterName + kAdapterNameSize;  // char[132], null-terminated
constexpr uint32_t kDescriptionSize = 132;
constexpr uint32_t kAddressLength = kDescription + kDescriptionSize;  // uint32
constexpr uint32_t kAddress = kAddressLength + 4;                     // uint8[8]
constexpr uint32_t kAddressSize = 8;
constexpr uint32_t kIndex = kAddress + kAddressSize;
constexpr uint32_t kType = kIndex + 4;  // uint32, IF_TYPE_*
constexpr uint32_t kDhcpEnabled = kType + 4;
constexpr uint32_t kCurrentIpAddress = Align(kDhcpEnabled + 4, kPointer);
constexpr uint32_t kIpAddressList = kCurrentIpAddress + kPointer;    // IP_ADDR_STRING
constexpr uint32_t kGatewayList = kIpAddressList + kAddrStringSize;  // IP_ADDR_STRING
constexpr uint32_t kDhcpServer = kGatewayList + kAddrStringSize;
constexpr uint32_t kHaveWins = kDhcpServer + kAddrStringSize;
constexpr uint32_t kPrimaryWinsServer = Align(kHaveWins + 4, kPointer);
constexpr uint32_t kSecondaryWinsServer = kPrimaryWinsServer + kAddrStringSize;
constexpr uint32_t kLeaseObtained = Align(kSecondaryWinsServer + kAddrStringSize, 8);  // time_t
constexpr uint32_t kLeaseExpires = kLeaseObtained + 8;
// Size of one record with the system's 64-bit time_t. 32-bit headers with a
// 32-bit time_t say 640; nothing before kLeaseObtained differs.
constexpr uint32_t kRecordSize = kLeaseExpires + 8;
static_assert(kRecordSize == (kPointer == 8 ? 704 : 648),
              "IP_ADAPTER_INFO: 648 bytes on x86, 704 on x86-64");

// The bytes of a record that the parser reads (through GatewayList).
constexpr uint32_t kParsedSize = kGatewayList + kAddrStringSize;
}  // namespace adapter_info

constexpr uint32_t kIfTypeEthernet = 6;    // MIB_IF_TYPE_ETHERNET
constexpr uint32_t kIfTypeIeee80211 = 71;  // IF_TYPE_IEEE80211

// GetAdaptersInfo into `buffer` of *size bytes. kErrorSuccess with the
// records in the buffer; kErrorBufferOverflow with *size set to the size
// needed; or another Windows error (kErrorNoData when there is no adapter).
long GetAdaptersInfo(void* buffer, uint32_t* size);

}  // namespace PopMgr::plat
