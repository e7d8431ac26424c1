#include <map>
#include <mutex>

#include "platform/osversion.h"
#include "platform/sim/sim_osversion.h"
#include "text/text.h"

namespace PopMgr::plat {
namespace {

struct Os {
  std::mutex mu;
  sim::OsVersionScenario scenario;
  std::map<std::u16string, std::vector<uint8_t>> resources;  // folded path
  sim::OsVersionCalls calls;
};

Os& State() {
  static Os o;
  return o;
}

void Fill(OsVersionInfoEx* info, uint32_t major, uint32_t minor, uint32_t build) {
  info->dwMajorVersion = major;
  info->dwMinorVersion = minor;
  info->dwBuildNumber = build;
  info->dwPlatformId = 2;  // VER_PLATFORM_WIN32_NT
}

}  // namespace

bool GetVersionInfo(OsVersionInfoEx* info) {
  auto& o = State();
  std::lock_guard<std::mutex> lock(o.mu);
  ++o.calls.version_ex;
  if (!o.scenario.version_ex_ok || info->dwOSVersionInfoSize != sizeof(OsVersionInfoEx))
    return false;
  Fill(info, o.scenario.major, o.scenario.minor, o.scenario.build);
  return true;
}

bool RtlGetVersion(OsVersionInfoEx* info) {
  auto& o = State();
  std::lock_guard<std::mutex> lock(o.mu);
  if (!o.scenario.has_rtl_get_version) return false;
  ++o.calls.rtl_get_version;
  Fill(info, o.scenario.rtl_major, o.scenario.rtl_minor, o.scenario.rtl_build);
  return true;
}

bool IsWow64Process(bool* wow64) {
  auto& o = State();
  std::lock_guard<std::mutex> lock(o.mu);
  ++o.calls.is_wow64;
  if (!o.scenario.has_is_wow64 || !o.scenario.is_wow64_ok) return false;
  *wow64 = o.scenario.wow64;
  return true;
}

uint32_t SystemWindowsDirectory(std::u16string* dir, uint32_t capacity) {
  auto& o = State();
  std::lock_guard<std::mutex> lock(o.mu);
  ++o.calls.windows_dir;
  const std::u16string& d = o.scenario.windows_dir;
  if (d.empty()) return 0;
  if (d.size() + 1 > capacity) return static_cast<uint32_t>(d.size() + 1);
  *dir = d;
  return static_cast<uint32_t>(d.size());
}

bool LoadVersionResource(std::u16string_view path, std::vector<uint8_t>* bytes) {
  auto& o = State();
  std::lock_guard<std::mutex> lock(o.mu);
  o.calls.resource_loads.emplace_back(path);
  auto it = o.resources.find(PopMgr::AsciiLowered(std::u16string(path)));
  if (it == o.resources.end() || it->second.empty()) return false;
  *bytes = it->second;
  return true;
}

namespace sim {

void ResetOsVersion() {
  auto& o = State();
  std::lock_guard<std::mutex> lock(o.mu);
  o.scenario = OsVersionScenario();
  o.resources.clear();
  o.calls = OsVersionCalls();
}

void SetOsVersion(const OsVersionScenario& scenario) {
  auto& o = State();
  std::lock_guard<std::mutex> lock(o.mu);
  o.scenario = scenario;
}

void PutVersionResource(const std::u16string& path, const std::vector<uint8_t>& bytes) {
  auto& o = State();
  std::lock_guard<std::mutex> lock(o.mu);
  o.resources[PopMgr::AsciiLowered(path)] = bytes;
}

OsVersionCalls OsVersionCallLog() {
  auto& o = State();
  std::lock_guard<std::mutex> lock(o.mu);
  return o.calls;
}

}  // namespace sim
}  // namespace PopMgr::plat
