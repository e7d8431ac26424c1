// Test controls of the simulated NetBIOS entry point: one scripted answer per
// command, or a missing entry point.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "platform/netbios.h"

namespace PopMgr::plat::sim {

struct NetbiosScenario {
  bool missing = true;  // no Netapi32 / no Netbios export
  uint8_t enumRet = kNrcGoodRet;
  std::vector<uint8_t> lanas;  // adapter numbers NCBENUM lists (its count byte is their number)
  uint8_t resetRet = kNrcGoodRet;
  uint8_t astatRet = kNrcGoodRet;
  std::array<uint8_t, 6> address{};  // adapter_address of NCBASTAT
};

void ResetNetbios();  // missing, no calls
void SetNetbios(const NetbiosScenario& scenario);

struct NetbiosCall {
  uint8_t command = 0;
  uint8_t lana = 0;
  std::array<uint8_t, 16> callname{};
  uint16_t length = 0;
};
std::vector<NetbiosCall> NetbiosCalls();

}  // namespace PopMgr::plat::sim
