#include "machine_id/os_version.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "product/version_resource.h"

namespace PopMgr {
namespace {

// Joins major and minor into one comparable number: 6.1 gives 61, 10.0 gives 100. The order holds
// while minor numbers stay below 10. Builds are not compared.
uint32_t Level(const plat::OsVersionInfoEx& v) { return v.dwMajorVersion * 10 + v.dwMinorVersion; }

// 0 none, 1 being created, 2 created.
std::atomic<int> g_createState{0};
COSVersionCheck* g_instance = nullptr;
std::unique_ptr<COSVersionCheck> g_owner;  // destroys the instance at process end

}  // namespace
}  // namespace PopMgr

// The version check is a global name; its helpers live in PopMgr.
using namespace PopMgr;

COSVersionCheck::COSVersionCheck() { Query(m_info); }

int COSVersionCheck::Query(plat::OsVersionInfoEx& info) {
  info = plat::OsVersionInfoEx();
  info.dwOSVersionInfoSize = sizeof(plat::OsVersionInfoEx);
  plat::GetVersionInfo(&info);

  // A 64-bit Windows of major version 5 keeps what it reports.
  if (info.dwMajorVersion == 5 && IsWow64() == 1) {
    m_state = 0;
    return 1;
  }

  plat::OsVersionInfoEx rtl;
  rtl.dwOSVersionInfoSize = sizeof(plat::OsVersionInfoEx);
  if (plat::RtlGetVersion(&rtl) && Level(rtl) > Level(info)) info = rtl;

  m_state = 0;
  char16_t path[kPathUnits] = {};
  if (GetKernelPath(path) != 0) return 1;
  std::vector<uint8_t> resource;
  if (!plat::LoadVersionResource(path, &resource)) return 1;
  FixedFileInfo fixed;
  if (!ReadFixedFileInfo(resource, &fixed)) return 1;

  plat::OsVersionInfoEx file;
  file.dwMajorVersion = fixed.productVersionMs >> 16;
  file.dwMinorVersion = fixed.productVersionMs & 0xFFFF;
  file.dwBuildNumber = fixed.productVersionLs >> 16;
  if (Level(file) > Level(info)) {
    info.dwMajorVersion = file.dwMajorVersion;
    info.dwMinorVersion = file.dwMinorVersion;
    info.dwBuildNumber = file.dwBuildNumber;
    m_state = 1;
  }
  return 1;
}

int32_t COSVersionCheck::GetKernelPath(char16_t* path) {
  std::u16string dir;
  uint32_t n = plat::SystemWindowsDirectory(&dir, kPathUnits);
  if (n == 0 || n > kPathUnits - 1) return kEFail;
  // PathCombineW: one backslash between the parts; an empty result when the
  // combination does not fit.
  std::u16string combined = dir;
  if (!combined.empty() && combined.back() != u'\\') combined += u'\\';
  // Windows redirects System32 to SysWOW64 for a 32-bit process on 64-bit Windows; the SysNative
  // alias reaches the real directory.
  combined += IsWow64() == 1 ? u"SysNative\\ntoskrnl.exe" : u"System32\\ntoskrnl.exe";
  if (combined.size() > kPathUnits - 1) combined.clear();
  std::memcpy(path, combined.c_str(), (combined.size() + 1) * sizeof(char16_t));
  return 0;
}

COSVersionCheck* GetOSVersionCheck() {
  if (g_createState.load(std::memory_order_acquire) == 2) return g_instance;
  int expected = 0;
  // The winner constructs the instance while others poll. The constructor must not call this
  // function, or its thread would wait for itself forever.
  if (g_createState.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    g_owner.reset(new COSVersionCheck());
    g_instance = g_owner.get();
    g_createState.store(2, std::memory_order_release);
    return g_instance;
  }
  while (g_createState.load(std::memory_order_acquire) != 2) plat::SleepMs(1);
  return g_instance;
}

int IsWow64() {
  bool wow64 = false;
  // A failed query counts as not running under WOW64.
  if (!plat::IsWow64Process(&wow64)) return 0;
  return wow64 ? 1 : 0;
}

void PopMgr::ResetOSVersionCheckForTest() {
  // Pointers handed out earlier become invalid here, so no other thread may be using the instance.
  g_owner.reset();
  g_instance = nullptr;
  g_createState.store(0, std::memory_order_release);
}
