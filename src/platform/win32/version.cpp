/*
 * Reads the raw version resource of a file and asks the running system for its version and
 * processor type. The system queries look their functions up by name at run time, so a Windows
 * release without one of them yields false instead of a load failure. Each function returns true
 * only when its output has been filled in.
 */
#include "platform/version.h"

#include <windows.h>

#include <new>
#include <string>

#include "platform/win32/win32_resource.h"

namespace PopMgr::plat {
namespace {

// Gives null for a missing module as well as for a missing export, so callers need one test.
template <class F>
F Lookup(HMODULE module, const char* name) {
  if (!module) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

bool ReadFileVersionBlock(std::u16string_view path, std::vector<uint8_t>* block) {
  block->clear();
  std::wstring p(path.begin(), path.end());
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(p.c_str(), &handle);
  if (size == 0) return false;
  // Filled locally and moved out at the end, so *block stays empty on every failure.
  std::vector<uint8_t> buf;
  try {
    buf.resize(size);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!GetFileVersionInfoW(p.c_str(), 0, size, buf.data())) return false;
  *block = std::move(buf);
  return true;
}

bool GetNtVersionNumbers(NtVersionNumbers* out) {
  using Fn = void(WINAPI*)(DWORD*, DWORD*, DWORD*);
  // Loaded for this one lookup and freed again.
  win32::UniqueModule ntdll(LoadLibraryW(L"ntdll.dll"));
  Fn fn = Lookup<Fn>(ntdll.get(), "RtlGetNtVersionNumbers");
  if (!fn) return false;
  DWORD major = 0, minor = 0, build = 0;
  fn(&major, &minor, &build);
  out->major = major;
  out->minor = minor;
  out->build = build;
  return true;
}

bool GetNativeArchitecture(uint16_t* architecture) {
  using Fn = void(WINAPI*)(LPSYSTEM_INFO);
  // GetModuleHandleW adds no reference, so there is nothing to release.
  Fn fn = Lookup<Fn>(GetModuleHandleW(L"kernel32.dll"), "GetNativeSystemInfo");
  if (!fn) return false;
  SYSTEM_INFO info = {};
  fn(&info);
  *architecture = info.wProcessorArchitecture;
  return true;
}

bool GetWow64Machines(uint16_t* processMachine, uint16_t* nativeMachine) {
  using Fn = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
  Fn fn = Lookup<Fn>(GetModuleHandleW(L"kernel32"), "IsWow64Process2");
  if (!fn) return false;
  USHORT process = 0, native = 0;
  if (!fn(GetCurrentProcess(), &process, &native)) return false;
  *processMachine = process;
  *nativeMachine = native;
  return true;
}

}  // namespace PopMgr::plat
