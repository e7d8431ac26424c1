// Process security and identifiers: the elevation of the process token
// (OpenProcessToken, GetTokenInformation(TokenElevation)) and GUID creation
// (CoCreateGuid).
#pragma once

#include <array>
#include <cstdint>

namespace PopMgr::plat {

struct TokenElevationResult {
  bool known = false;     // the token could be opened and asked
  bool elevated = false;  // TokenIsElevated, when known
};

TokenElevationResult QueryProcessElevation();

// A new GUID as its 16 bytes in memory order. False when creation failed.
bool CreateGuid(std::array<uint8_t, 16>* guid);

}  // namespace PopMgr::plat
