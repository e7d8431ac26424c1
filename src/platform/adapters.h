// Adapter list: GetAdaptersInfo as raw bytes. The records are the 32-bit
// IP_ADAPTER_INFO layout (offsets below); portable code parses them. `Next`
// and the other pointers inside a record are 32-bit addresses into the same
// buffer, as the system wrote them.
#pragma once

#include <cstdint>

namespace PopMgr::plat {

constexpr long kErrorBufferOverflow = 111;  // ERROR_BUFFER_OVERFLOW
constexpr long kErrorNoData = 232;          // ERROR_NO_DATA: no adapter

// IP_ADAPTER_INFO of the 32-bit system (the Windows half checks these
// against the SDK).
namespace adapter_info {
constexpr uint32_t kNext = 0;  // pointer to the next record, 0 after the last
constexpr uint32_t kComboIndex = 4;
constexpr uint32_t kAdapterName = 8;  // char[260], null-terminated
constexpr uint32_t kAdapterNameSize = 260;
constexpr uint32_t kDescription = 268;  // char[132], null-terminated
constexpr uint32_t kDescriptionSize = 132;
constexpr uint32_t kAddressLength = 400;  // uint32
constexpr uint32_t kAddress = 404;        // uint8[8]
constexpr uint32_t kAddressSize = 8;
constexpr uint32_t kIndex = 412;
constexpr uint32_t kType = 416;  // uint32, IF_TYPE_*
constexpr uint32_t kDhcpEnabled = 420;
constexpr uint32_t kCurrentIpAddress = 424;
constexpr uint32_t kIpAddressList = 428;  // IP_ADDR_STRING
constexpr uint32_t kGatewayList = 468;    // IP_ADDR_STRING
constexpr uint32_t kLeaseObtained = 632;  // time_t
// Size of one record with the system's 64-bit time_t. Headers with a 32-bit
// time_t say 640; nothing before kLeaseObtained differs.
constexpr uint32_t kRecordSize = 648;

// IP_ADDR_STRING: Next, IpAddress (char[16]), IpMask (char[16]), Context.
constexpr uint32_t kAddrStringIpAddress = 4;
constexpr uint32_t kAddrStringTextSize = 16;
constexpr uint32_t kAddrStringSize = 40;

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
