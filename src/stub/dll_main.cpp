// Entry point of PopMgrSub.dll. It records the module instance handle, which
// the product probe uses to find the library's own path. Neither it nor
// unloading stops the working thread or deletes the stub: the host's last
// UninitStub does that before it unloads the library.
#include "platform/fs.h"

namespace PopMgr {
namespace {
constexpr unsigned long kDllProcessAttach = 1;  // DLL_PROCESS_ATTACH
}  // namespace
}  // namespace PopMgr

extern "C" int __stdcall DllMain(void* instance, unsigned long reason, void* /*reserved*/) {
  if (reason == PopMgr::kDllProcessAttach) PopMgr::plat::SetModuleInstance(instance);
  return 1;
}
