// Compiled by clang with the thread-safety analysis as errors, over the
// stub's real declarations: case 0 counts a use under g_StubLock and
// compiles; case 1 counts it without the lock and must not compile.
#include "stub/popmgr_stub.h"

namespace PopMgr {

void CountUse() {
#if POPMGR_MISUSE == 0
  _BaseModule::CAutoLocker lock(&g_StubLock);
#endif
  ++g_StubUseCount;
}

}  // namespace PopMgr

int main() {
  PopMgr::CountUse();
  return 0;
}
