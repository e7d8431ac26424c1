// The Windows version of this process's system, determined once per process
// as the highest of GetVersionExW, RtlGetVersion and the product version of
// the kernel image file.
#pragma once

#include <cstdint>

#include "platform/osversion.h"

// Base of objects that exist once per process and die with it; the only
// virtual operation is the destructor.
template <class T>
class static_singleton_base {
 public:
  virtual ~static_singleton_base() = default;

 protected:
  static_singleton_base() = default;
  static_singleton_base(const static_singleton_base&) = delete;
  static_singleton_base& operator=(const static_singleton_base&) = delete;
};

class COSVersionCheck : public static_singleton_base<COSVersionCheck> {
 public:
  static constexpr int32_t kEFail = static_cast<int32_t>(0x80004005u);
  static constexpr uint32_t kPathUnits = 260;

  // Queries m_info.
  COSVersionCheck();
  ~COSVersionCheck() override = default;

  // Fills info with the highest version found; always 1. Sets m_state.
  int Query(PopMgr::plat::OsVersionInfoEx& info);
  // "<windows>\SysNative\ntoskrnl.exe" for a 32-bit process on 64-bit
  // Windows, else "<windows>\System32\ntoskrnl.exe", into path (kPathUnits
  // units, null-terminated). 0, or kEFail when the directory cannot be had.
  static int32_t GetKernelPath(char16_t* path);

  // -1 not yet determined, 0 from the system calls, 1 raised by the kernel file.
  int32_t m_state = -1;
  // dwMajorVersion, dwMinorVersion and dwBuildNumber are the version.
  PopMgr::plat::OsVersionInfoEx m_info;
};

// The process-wide instance, created by the first call; never null.
COSVersionCheck* GetOSVersionCheck();

// 1 when the process is a 32-bit process on 64-bit Windows.
int IsWow64();

namespace PopMgr {
// Tests only: drops the instance so that the next GetOSVersionCheck queries
// again. Must not race with other callers.
void ResetOSVersionCheckForTest();
}  // namespace PopMgr
