/*
 * Answers queries for the Windows version, WOW64 state, Windows directory and version resources
 * from a preset scenario and a map of resource bytes. The queries leave counts or paths in a call
 * log, which OsVersionCallLog returns as a copy. GetVersionInfo and RtlGetVersion use separate
 * version numbers, so a scenario can make them disagree.
 */
#include <map>

#include "platform/osversion.h"
#include "platform/sim/facility.h"
#include "platform/sim/sim_osversion.h"
#include "text/text.h"

namespace PopMgr::plat {
namespace {

struct State {
  sim::OsVersionScenario scenario;
  std::map<std::u16string, std::vector<uint8_t>> resources;  // folded path
  sim::OsVersionCalls calls;
};

using Sim = sim::Facility<State>;

// Leaves the other fields of the structure as the caller had them.
void Fill(OsVersionInfoEx* info, uint32_t major, uint32_t minor, uint32_t build) {
  info->dwMajorVersion = major;
  info->dwMinorVersion = minor;
  info->dwBuildNumber = build;
  info->dwPlatformId = 2;  // VER_PLATFORM_WIN32_NT
}

}  // namespace

bool GetVersionInfo(OsVersionInfoEx* info) {
  return Sim::With([&](State& o) {
    ++o.calls.versionEx;
    // The caller must set dwOSVersionInfoSize to the full size first; otherwise the call fails and
    // fills nothing, though it is still counted.
    if (!o.scenario.versionExOk || info->dwOSVersionInfoSize != sizeof(OsVersionInfoEx))
      return false;
    Fill(info, o.scenario.major, o.scenario.minor, o.scenario.build);
    return true;
  });
}

bool RtlGetVersion(OsVersionInfoEx* info) {
  return Sim::With([&](State& o) {
    // Returns before counting, so a scenario without this function logs no call to it.
    if (!o.scenario.hasRtlGetVersion) return false;
    ++o.calls.rtlGetVersion;
    Fill(info, o.scenario.rtlMajor, o.scenario.rtlMinor, o.scenario.rtlBuild);
    return true;
  });
}

bool IsWow64Process(bool* wow64) {
  return Sim::With([&](State& o) {
    ++o.calls.isWow64;
    if (!o.scenario.hasIsWow64 || !o.scenario.isWow64Ok) return false;
    *wow64 = o.scenario.wow64;
    return true;
  });
}

uint32_t SystemWindowsDirectory(std::u16string* dir, uint32_t capacity) {
  return Sim::With([&](State& o) -> uint32_t {
    ++o.calls.windowsDir;
    const std::u16string& d = o.scenario.windowsDir;
    if (d.empty()) return 0;
    // Too small a capacity returns the size needed with the closing null and leaves dir alone;
    // success returns the length without it. For C:\Windows, capacity 10 returns 11 and capacity
    // 11 returns 10.
    if (d.size() + 1 > capacity) return static_cast<uint32_t>(d.size() + 1);
    *dir = d;
    return static_cast<uint32_t>(d.size());
  });
}

bool LoadVersionResource(std::u16string_view path, std::vector<uint8_t>* bytes) {
  return Sim::With([&](State& o) {
    o.calls.resourceLoads.emplace_back(path);
    auto it = o.resources.find(PopMgr::AsciiLowered(std::u16string(path)));
    // A resource stored with no bytes counts as absent. The path has been logged by now, so failed
    // loads show up as well.
    if (it == o.resources.end() || it->second.empty()) return false;
    *bytes = it->second;
    return true;
  });
}

namespace sim {

void ResetOsVersion() { Sim::Reset(); }

void SetOsVersion(const OsVersionScenario& scenario) {
  Sim::With([&](State& o) { o.scenario = scenario; });
}

void PutVersionResource(const std::u16string& path, const std::vector<uint8_t>& bytes) {
  // Lowered just as in LoadVersionResource, so lookups match whatever the case, and a second put
  // under another casing replaces the first.
  Sim::With([&](State& o) { o.resources[PopMgr::AsciiLowered(path)] = bytes; });
}

OsVersionCalls OsVersionCallLog() {
  return Sim::With([](State& o) { return o.calls; });
}

}  // namespace sim
}  // namespace PopMgr::plat
