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
  bool version_ex_ok = true;
  uint32_t major = 6, minor = 1, build = 7601;  // what GetVersionExW reports
  bool has_rtl_get_version = true;
  uint32_t rtl_major = 6, rtl_minor = 1, rtl_build = 7601;
  bool has_is_wow64 = true;
  bool is_wow64_ok = true;
  bool wow64 = false;
  std::u16string windows_dir = u"C:\\Windows";  // empty: the call fails
};

// Back to the default scenario (above), no resources, counters cleared.
void ResetOsVersion();
void SetOsVersion(const OsVersionScenario& scenario);
// The RT_VERSION resource bytes of a file; a file without an entry fails to load.
void PutVersionResource(const std::u16string& path, const std::vector<uint8_t>& bytes);

struct OsVersionCalls {
  int version_ex = 0;
  int rtl_get_version = 0;  // calls that reached an existing RtlGetVersion
  int is_wow64 = 0;
  int windows_dir = 0;
  std::vector<std::u16string> resource_loads;  // paths, in order
};
OsVersionCalls OsVersionCallLog();

}  // namespace PopMgr::plat::sim
