// The adapter list of GetAdaptersInfo, parsed from the raw IP_ADAPTER_INFO
// records of platform/adapters.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace PopMgr {

// One IP_ADAPTER_INFO record.
struct AdapterRecord {
  std::string name;              // AdapterName
  std::string description;       // Description
  uint32_t addressLength = 0;    // AddressLength as reported
  std::vector<uint8_t> address;  // the first min(AddressLength, 8) bytes of Address
  uint32_t type = 0;             // Type (IF_TYPE_*)
  std::string gateway;           // IpAddress of the first GatewayList entry; may be empty
};

// Parses the records that GetAdaptersInfo wrote into `data` (`size` bytes,
// at the address the call was given). The walk follows Next and stops at a
// record that would not fit or does not lie after the current one.
std::vector<AdapterRecord> ParseAdaptersInfo(const uint8_t* data, size_t size);

// Calls GetAdaptersInfo with a buffer of one record (648 bytes on x86, 704 on
// x86-64) and, when the call asks for more, once more with the size it asked for. False when the
// last call failed.
bool ReadAdaptersInfo(std::vector<AdapterRecord>* records);

}  // namespace PopMgr
