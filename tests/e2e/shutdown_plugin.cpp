// A host plug-in that imports PopMgrSub.dll and makes the last UninitStub in
// its DllMain (DLL_PROCESS_DETACH), with the loader lock held: when the host
// unloads it, and at process exit.
#include <windows.h>

#include "PopMgr/IPopMgr.h"

namespace {
PopMgr::IPopMgr* g_stub = nullptr;
}  // namespace

// 1 once a stub runs under `name`.
extern "C" __declspec(dllexport) int __cdecl PluginStart(const wchar_t* name) {
  g_stub = GetPopMgr();
  return g_stub ? g_stub->InitStub(name) : 0;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*) {
  if (reason == DLL_PROCESS_DETACH && g_stub) g_stub->UninitStub();
  return TRUE;
}
