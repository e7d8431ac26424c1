// Test controls of the simulated version readings. A scenario says what each
// reading answers; version resources are served per file path (compared
// without regard to ASCII case).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/osversion.h"

namespace PopMgr::plat::sim {

struct OsVersionScenario {
  bool versionExOk = true;
  uint32_t major = 6, minor = 1, build = 7601;  // what GetVersionExW reports
  bool hasRtlGetVersion = true;
  uint32_t rtlMajor = 6, rtlMinor = 1, rtlBuild = 7601;
  bool hasIsWow64 = true;
  bool isWow64Ok = true;
  bool wow64 = false;
  std::u16string windowsDir = u"C:\\Windows";  // empty: the call fails
};

// Back to the default scenario (above), no resources, counters cleared.
void ResetOsVersion();
void SetOsVersion(const OsVersionScenario& scenario);
// The RT_VERSION resource bytes of a file; a file without an entry fails to load.
void PutVersionResource(const std::u16string& path, const std::vector<uint8_t>& bytes);

struct OsVersionCalls {
  int versionEx = 0;
  int rtlGetVersion = 0;  // calls that reached an existing RtlGetVersion
  int isWow64 = 0;
  int windowsDir = 0;
  std::vector<std::u16string> resourceLoads;  // paths, in order
};
OsVersionCalls OsVersionCallLog();

}  // namespace PopMgr::plat::sim
