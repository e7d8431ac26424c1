// Helpers of the Windows test programs that host PopMgrSub.dll.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

#include "PopMgr/IPopMgr.h"
#include "support/win_process.h"

namespace wintest {

// `text` into a host buffer of `capacity` characters, cut and terminated; its
// length (the stub reads the buffer, not the result).
inline int CopyToHost(const wchar_t* text, wchar_t* buffer, int capacity) {
  if (!buffer || capacity <= 0) return 0;
  lstrcpynW(buffer, text, capacity);
  return lstrlenW(buffer);
}

// GetPopMgr of a loaded PopMgrSub.dll: null when there is no module or no
// export, or the export returned null.
inline PopMgr::IPopMgr* StubOf(HMODULE dll) {
  auto get = dll ? reinterpret_cast<PFN_GetPopMgr>(
                       reinterpret_cast<void*>(GetProcAddress(dll, "GetPopMgr")))
                 : nullptr;
  return get ? get() : nullptr;
}

#ifdef POPMGR_BUILT_DLL
// PopMgrSub.dll loaded from `path`, provided the file the loader mapped holds
// the bytes of the library this build made (POPMGR_BUILT_DLL, the build tree's
// own file, set by popmgr_dll_beside): a copy that missed a rebuild would test
// an older library. Null, with the reason on stderr, otherwise.
inline HMODULE LoadBuiltLibrary(const wchar_t* path) {
  HMODULE dll = LoadLibraryW(path);
  if (!dll) {
    std::fprintf(stderr, "cannot load %ls (error %lu)\n", path, GetLastError());
    return nullptr;
  }
  wchar_t loaded[MAX_PATH] = {};
  GetModuleFileNameW(dll, loaded, MAX_PATH);
  const std::string bytes = ReadAll(loaded);
  if (bytes.empty() || bytes != ReadAll(POPMGR_BUILT_DLL)) {
    std::fprintf(stderr, "%ls is not the library this build made (%ls)\n", loaded,
                 POPMGR_BUILT_DLL);
    FreeLibrary(dll);
    return nullptr;
  }
  return dll;
}
#endif

}  // namespace wintest
