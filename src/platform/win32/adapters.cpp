/*
 * Fetches the system's adapter list into a caller's raw buffer and checks, while compiling, that
 * the offsets, sizes and codes of the portable header equal those of the SDK. Bytes read at the
 * adapter_info offsets therefore match what the system call wrote, and a differing SDK stops the
 * build instead of yielding shifted fields.
 */
#include "platform/adapters.h"

#include <iphlpapi.h>
#include <windows.h>
#include <winsock2.h>

#include <cstddef>

namespace PopMgr::plat {

// The IP_ADAPTER_INFO of this target's SDK (x86 and x86-64 alike).
namespace ai = adapter_info;
static_assert(offsetof(IP_ADAPTER_INFO, Next) == ai::kNext, "IP_ADAPTER_INFO.Next");
static_assert(sizeof(IP_ADAPTER_INFO::Next) == ai::kPointer, "Next size");
static_assert(offsetof(IP_ADAPTER_INFO, ComboIndex) == ai::kComboIndex, "ComboIndex");
static_assert(offsetof(IP_ADAPTER_INFO, AdapterName) == ai::kAdapterName, "AdapterName");
static_assert(sizeof(IP_ADAPTER_INFO::AdapterName) == ai::kAdapterNameSize, "AdapterName size");
static_assert(offsetof(IP_ADAPTER_INFO, Description) == ai::kDescription, "Description");
static_assert(sizeof(IP_ADAPTER_INFO::Description) == ai::kDescriptionSize, "Description size");
static_assert(offsetof(IP_ADAPTER_INFO, AddressLength) == ai::kAddressLength, "AddressLength");
static_assert(offsetof(IP_ADAPTER_INFO, Address) == ai::kAddress, "Address");
static_assert(sizeof(IP_ADAPTER_INFO::Address) == ai::kAddressSize, "Address size");
static_assert(offsetof(IP_ADAPTER_INFO, Index) == ai::kIndex, "Index");
static_assert(offsetof(IP_ADAPTER_INFO, Type) == ai::kType, "Type");
static_assert(offsetof(IP_ADAPTER_INFO, DhcpEnabled) == ai::kDhcpEnabled, "DhcpEnabled");
static_assert(offsetof(IP_ADAPTER_INFO, CurrentIpAddress) == ai::kCurrentIpAddress,
              "CurrentIpAddress");
static_assert(offsetof(IP_ADAPTER_INFO, IpAddressList) == ai::kIpAddressList, "IpAddressList");
static_assert(offsetof(IP_ADAPTER_INFO, GatewayList) == ai::kGatewayList, "GatewayList");
static_assert(offsetof(IP_ADAPTER_INFO, DhcpServer) == ai::kDhcpServer, "DhcpServer");
static_assert(offsetof(IP_ADAPTER_INFO, HaveWins) == ai::kHaveWins, "HaveWins");
static_assert(offsetof(IP_ADAPTER_INFO, PrimaryWinsServer) == ai::kPrimaryWinsServer,
              "PrimaryWinsServer");
static_assert(offsetof(IP_ADAPTER_INFO, SecondaryWinsServer) == ai::kSecondaryWinsServer,
              "SecondaryWinsServer");
static_assert(offsetof(IP_ADAPTER_INFO, LeaseObtained) == ai::kLeaseObtained, "LeaseObtained");
// The system's time_t is 8 bytes; the i686 SDK's may be 4 (640-byte records).
static_assert(offsetof(IP_ADAPTER_INFO, LeaseExpires) == ai::kLeaseObtained + sizeof(time_t),
              "LeaseExpires");
// Nothing follows the two times, not even padding, so the record's size varies with time_t alone.
static_assert(sizeof(IP_ADAPTER_INFO) == ai::kLeaseObtained + 2 * sizeof(time_t),
              "IP_ADAPTER_INFO ends with the two lease times");
// kRecordSize counts 8-byte times whatever this SDK's time_t is. With LeaseObtained at 632, as in
// the 640-byte i686 record, it is 632 + 16 = 648.
static_assert(ai::kRecordSize == ai::kLeaseObtained + 2 * 8, "record with 64-bit time_t");
static_assert(offsetof(IP_ADDR_STRING, Next) == 0, "IP_ADDR_STRING.Next");
static_assert(offsetof(IP_ADDR_STRING, IpAddress) == ai::kAddrStringIpAddress, "IpAddress");
static_assert(sizeof(IP_ADDRESS_STRING) == ai::kAddrStringTextSize, "IP_ADDRESS_STRING");
static_assert(sizeof(IP_ADDR_STRING) == ai::kAddrStringSize, "IP_ADDR_STRING");
// The function below returns the system's codes unchanged, so the portable constants must have the
// same values.
static_assert(ERROR_BUFFER_OVERFLOW == kErrorBufferOverflow, "ERROR_BUFFER_OVERFLOW");
static_assert(ERROR_NO_DATA == kErrorNoData, "ERROR_NO_DATA");
static_assert(MIB_IF_TYPE_ETHERNET == kIfTypeEthernet, "MIB_IF_TYPE_ETHERNET");
static_assert(IF_TYPE_IEEE80211 == kIfTypeIeee80211, "IF_TYPE_IEEE80211");

// Meant to be called twice if need be: when the buffer is too small the result is
// ERROR_BUFFER_OVERFLOW and *size becomes the number of bytes needed. On any other result *size
// keeps the caller's value, so it does not tell how much was filled.
long GetAdaptersInfo(void* buffer, uint32_t* size) {
  if (!size) return ERROR_INVALID_PARAMETER;
  // ULONG and uint32_t are distinct types, so the length passes through a local.
  ULONG len = *size;
  DWORD rc = ::GetAdaptersInfo(static_cast<IP_ADAPTER_INFO*>(buffer), &len);
  if (rc == ERROR_BUFFER_OVERFLOW) *size = len;
  return static_cast<long>(rc);
}

}  // namespace PopMgr::plat
