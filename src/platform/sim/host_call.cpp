#include "platform/host_call.h"

namespace PopMgr::plat {

// No system exceptions here: the host's exceptions are C++ ones.
bool CallHost(void (*body)(void*), void* context) {
  body(context);
  return true;
}

}  // namespace PopMgr::plat
