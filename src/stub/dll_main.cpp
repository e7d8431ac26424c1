// Entry point of PopMgrSub.dll. It records the module instance handle, which
// the product probe uses to find the library's own path. Neither it nor
// unloading stops the working thread or deletes the stub: the host's last
// UninitStub does that before it unloads the library.
//
// When a host unloads the library (not at process exit), the runtimes linked
// into it give back what they hold for the process, which would otherwise
// stay behind after every unload: the protocol-buffer runtime its
// descriptors and default messages, the C++ runtime its emergency exception
// pool. No thread of the library runs by then.
#include <google/protobuf/message_lite.h>

#include "platform/fs.h"

namespace __gnu_cxx {
void __freeres() noexcept;  // libstdc++: frees the emergency exception pool
}  // namespace __gnu_cxx

namespace PopMgr {
namespace {
constexpr unsigned long kDllProcessDetach = 0;  // DLL_PROCESS_DETACH
constexpr unsigned long kDllProcessAttach = 1;  // DLL_PROCESS_ATTACH
}  // namespace
}  // namespace PopMgr

extern "C" int __stdcall DllMain(void* instance, unsigned long reason, void* reserved) {
  if (reason == PopMgr::kDllProcessAttach) PopMgr::plat::SetModuleInstance(instance);
  if (reason == PopMgr::kDllProcessDetach && !reserved) {
    google::protobuf::ShutdownProtobufLibrary();
    __gnu_cxx::__freeres();
  }
  return 1;
}
