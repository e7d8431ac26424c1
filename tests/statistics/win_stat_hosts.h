// What the host programs of the statistics end-to-end tests share.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdio>

#include "PopMgr/IPopMgr.h"
#include "support/wait.h"
#include "support/win_host.h"

namespace stathost {

// The stub of the PopMgrSub.dll at `path`, which must be this build's
// library (*dll its module); null, with the reason printed, otherwise.
inline PopMgr::IPopMgr* LoadStub(const wchar_t* path, HMODULE* dll) {
  *dll = wintest::LoadBuiltLibrary(path);
  if (!*dll) return nullptr;
  PopMgr::IPopMgr* stub = wintest::StubOf(*dll);
  if (!stub) std::printf("no GetPopMgr\n");
  return stub;
}

inline bool LibraryUnloaded() { return GetModuleHandleW(L"PopMgrSub.dll") == nullptr; }

// Waits up to `ms` for the report thread to let the library go.
inline bool WaitUnloaded(DWORD ms) {
  return testsupport::WaitUntil(&LibraryUnloaded, std::chrono::milliseconds(ms),
                                std::chrono::milliseconds(20));
}

}  // namespace stathost
