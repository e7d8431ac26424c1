// Helpers of the Windows test programs that host PopMgrSub.dll.
#pragma once

#include <windows.h>

#include "PopMgr/IPopMgr.h"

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

}  // namespace wintest
