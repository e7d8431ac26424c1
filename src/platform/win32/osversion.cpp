/*
 * Answers questions about the Windows version, WOW64, the Windows directory and a file's version
 * resource. The two version queries copy the caller's structure in, call the system and copy it
 * back only on success, so the caller must fill in the structure's size field first. RtlGetVersion
 * and IsWow64Process are looked up at run time, and a missing export is reported as false.
 */
#include "platform/osversion.h"

#include <windows.h>

#include <cstddef>
#include <cstring>

#include "platform/win32/win32_resource.h"

namespace PopMgr::plat {

// Equal size and equal offsets are what allow the plain memcpy between the two structures below.
static_assert(sizeof(OSVERSIONINFOEXW) == sizeof(plat::OsVersionInfoEx), "OSVERSIONINFOEXW");
static_assert(offsetof(OSVERSIONINFOEXW, dwMajorVersion) ==
                  offsetof(plat::OsVersionInfoEx, dwMajorVersion),
              "OSVERSIONINFOEXW");
static_assert(offsetof(OSVERSIONINFOEXW, dwMinorVersion) ==
                  offsetof(plat::OsVersionInfoEx, dwMinorVersion),
              "OSVERSIONINFOEXW");
static_assert(offsetof(OSVERSIONINFOEXW, dwBuildNumber) ==
                  offsetof(plat::OsVersionInfoEx, dwBuildNumber),
              "OSVERSIONINFOEXW");
static_assert(offsetof(OSVERSIONINFOEXW, dwPlatformId) ==
                  offsetof(plat::OsVersionInfoEx, dwPlatformId),
              "OSVERSIONINFOEXW");
static_assert(offsetof(OSVERSIONINFOEXW, szCSDVersion) ==
                  offsetof(plat::OsVersionInfoEx, szCSDVersion),
              "OSVERSIONINFOEXW");
static_assert(offsetof(OSVERSIONINFOEXW, wServicePackMajor) ==
                  offsetof(plat::OsVersionInfoEx, wServicePackMajor),
              "OSVERSIONINFOEXW");
static_assert(offsetof(OSVERSIONINFOEXW, wSuiteMask) == offsetof(plat::OsVersionInfoEx, wSuiteMask),
              "OSVERSIONINFOEXW");
static_assert(offsetof(OSVERSIONINFOEXW, wProductType) ==
                  offsetof(plat::OsVersionInfoEx, wProductType),
              "OSVERSIONINFOEXW");
static_assert(offsetof(OSVERSIONINFOEXW, wReserved) == offsetof(plat::OsVersionInfoEx, wReserved),
              "OSVERSIONINFOEXW");

namespace {

FARPROC Lookup(const wchar_t* module, const char* name) {
  // GetModuleHandleW finds only modules that are already loaded and adds no reference, so there is
  // nothing to free.
  HMODULE m = GetModuleHandleW(module);
  return m ? GetProcAddress(m, name) : nullptr;
}

}  // namespace

bool GetVersionInfo(OsVersionInfoEx* info) {
  OSVERSIONINFOEXW v;
  std::memcpy(static_cast<void*>(&v), static_cast<const void*>(info), sizeof(v));
  // On current Windows versions the reported version can depend on the application manifest;
  // RtlGetVersion below does not have that limit.
  if (!::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&v))) return false;
  std::memcpy(static_cast<void*>(info), static_cast<const void*>(&v), sizeof(v));
  return true;
}

bool RtlGetVersion(OsVersionInfoEx* info) {
  using Fn = LONG(WINAPI*)(OSVERSIONINFOW*);
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(Lookup(L"ntdll.dll", "RtlGetVersion")));
  if (!fn) return false;
  OSVERSIONINFOEXW v;
  std::memcpy(static_cast<void*>(&v), static_cast<const void*>(info), sizeof(v));
  // The result is an NTSTATUS, where 0 is success, the reverse of the BOOL returned by
  // GetVersionExW.
  if (fn(reinterpret_cast<OSVERSIONINFOW*>(&v)) != 0) return false;
  std::memcpy(static_cast<void*>(info), static_cast<const void*>(&v), sizeof(v));
  return true;
}

bool IsWow64Process(bool* wow64) {
  using Fn = BOOL(WINAPI*)(HANDLE, BOOL*);
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(Lookup(L"kernel32", "IsWow64Process")));
  if (!fn) return false;
  BOOL result = FALSE;
  // The return value says whether the query worked; the answer itself goes to wow64, which stays
  // untouched on failure.
  if (!fn(GetCurrentProcess(), &result)) return false;
  *wow64 = result != FALSE;
  return true;
}

uint32_t SystemWindowsDirectory(std::u16string* dir, uint32_t capacity) {
  // At least one element is allocated so that &buffer[0] is usable, yet the real capacity is still
  // passed on, even when it is 0.
  std::u16string buffer(capacity ? capacity : 1, u'\0');
  UINT n = GetSystemWindowsDirectoryW(reinterpret_cast<wchar_t*>(&buffer[0]), capacity);
  // On success n excludes the NUL; if the buffer is too small, n is the size needed including it.
  // For "C:\Windows" a capacity of 11 returns 10 and sets dir, while 10 returns 11 and leaves dir
  // alone.
  if (n != 0 && n < capacity) *dir = buffer.substr(0, n);
  return n;
}

bool LoadVersionResource(std::u16string_view path, std::vector<uint8_t>* bytes) {
  std::u16string p(path);
  // Loading as a data file maps the resources without running the module's code or resolving its
  // imports.
  win32::UniqueModule module(LoadLibraryExW(reinterpret_cast<const wchar_t*>(p.c_str()), nullptr,
                                            LOAD_LIBRARY_AS_DATAFILE));
  if (!module) return false;
  HRSRC info = FindResourceW(module.get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));
  if (!info) return false;
  DWORD size = SizeofResource(module.get(), info);
  HGLOBAL data = LoadResource(module.get(), info);
  const void* view = data ? LockResource(data) : nullptr;
  if (!view || size == 0) return false;
  const auto* b = static_cast<const uint8_t*>(view);
  // The view points into the mapped module, so the bytes must be copied before the module owner
  // goes out of scope.
  bytes->assign(b, b + size);
  FreeResource(data);
  return true;
}

}  // namespace PopMgr::plat
