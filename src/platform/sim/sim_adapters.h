// Test controls of the simulated adapter list: a table of adapters that
// GetAdaptersInfo returns as IP_ADAPTER_INFO records, in table order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/adapters.h"

namespace PopMgr::plat::sim {

struct SimAdapter {
  std::string name;         // AdapterName, e.g. "{GUID}"
  std::string description;  // Description
  uint32_t type = kIfTypeEthernet;
  std::vector<uint8_t> mac;  // Address; its size is AddressLength (at most 8 bytes kept)
  std::string gateway;       // first GatewayList address, e.g. "192.168.1.1"; may be empty
};

// No adapters, no forced error, counter cleared.
void ResetAdapters();
void SetAdapters(const std::vector<SimAdapter>& adapters);
// Every call fails with `error` (kErrorSuccess: back to normal).
void SetAdaptersInfoError(long error);
// Number of GetAdaptersInfo calls since the last reset.
int AdaptersInfoCallCount();

}  // namespace PopMgr::plat::sim
