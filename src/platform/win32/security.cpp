/*
 * Reports whether the process token is elevated and makes new GUIDs, with failures shown in the
 * returned value.
 */
#include "platform/security.h"

#include <objbase.h>
#include <windows.h>

#include <cstring>

#include "platform/win32/win32_resource.h"

namespace PopMgr::plat {
TokenElevationResult QueryProcessElevation() {
  TokenElevationResult result;
  win32::UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return result;
  TOKEN_ELEVATION elevation = {};
  DWORD returned = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof(elevation), &returned))
    return result;
  // Reached only when both token calls succeeded; the early returns hand back the result as
  // default-constructed.
  result.known = true;
  result.elevated = elevation.TokenIsElevated != 0;
  return result;
}

bool CreateGuid(std::array<uint8_t, 16>* guid) {
  static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");
  GUID g;
  if (!guid || FAILED(CoCreateGuid(&g))) return false;
  // Copies the in-memory layout, so the first three GUID fields are little-endian.
  std::memcpy(guid->data(), &g, sizeof(g));
  return true;
}

}  // namespace PopMgr::plat
