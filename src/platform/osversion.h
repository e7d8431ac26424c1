// Operating-system version readings: GetVersionExW, RtlGetVersion and
// IsWow64Process (both looked up at run time, either may be missing), the
// system Windows directory, and the RT_VERSION resource of a file loaded as a
// data file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace PopMgr::plat {

// The layout of OSVERSIONINFOEXW (284 bytes); the Windows half checks it
// against the SDK structure.
struct OsVersionInfoEx {
  uint32_t dwOSVersionInfoSize = 0;
  uint32_t dwMajorVersion = 0;
  uint32_t dwMinorVersion = 0;
  uint32_t dwBuildNumber = 0;
  uint32_t dwPlatformId = 0;
  char16_t szCSDVersion[128] = {};
  uint16_t wServicePackMajor = 0;
  uint16_t wServicePackMinor = 0;
  uint16_t wSuiteMask = 0;
  uint8_t wProductType = 0;
  uint8_t wReserved = 0;
};
static_assert(sizeof(OsVersionInfoEx) == 284, "OSVERSIONINFOEXW is 284 bytes");

// GetVersionExW; info->dwOSVersionInfoSize must be set by the caller.
bool GetVersionInfo(OsVersionInfoEx* info);

// RtlGetVersion of ntdll. False when ntdll does not export it or it fails.
bool RtlGetVersion(OsVersionInfoEx* info);

// IsWow64Process of the loaded kernel32 for the current process. False when
// the function is missing or the call fails; otherwise *wow64 is its answer.
bool IsWow64Process(bool* wow64);

// GetSystemWindowsDirectoryW with a buffer of `capacity` units. Returns what
// the API returns: the length without the null on success (then *dir holds
// the text), the size needed when the buffer is too small, 0 on failure.
uint32_t SystemWindowsDirectory(std::u16string* dir, uint32_t capacity);

// Loads the file as a data file (LoadLibraryExW with LOAD_LIBRARY_AS_DATAFILE),
// copies the bytes of its RT_VERSION resource with id 1 and releases the
// module. False when any step fails.
bool LoadVersionResource(std::u16string_view path, std::vector<uint8_t>* bytes);

}  // namespace PopMgr::plat
