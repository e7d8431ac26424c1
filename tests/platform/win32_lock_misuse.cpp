// Compiled by clang for a MinGW-w64 target with the thread-safety analysis as
// errors, over the real locks of platform/win32: case 0 touches what each
// guards under its lock and compiles; cases 1 to 3 touch it without the lock
// and must not compile.
#include "platform/win32/netbios.cpp"
#include "platform/win32/random.cpp"
#include "platform/win32/window.cpp"

namespace PopMgr::plat {

void Touch() {
  ClassTable& t = Classes();
#if POPMGR_MISUSE == 0
  {
    MutexLock lock(g_lock);
    (void)g_random.Next();
  }
  {
    MutexLock lock(t.mutex);
    (void)t.procs.size();
  }
  MutexLock lock(g_lookupLock);
  g_netbios = nullptr;
#elif POPMGR_MISUSE == 1
  (void)g_random.Next();
#elif POPMGR_MISUSE == 2
  (void)t.procs.size();
#elif POPMGR_MISUSE == 3
  g_netbios = nullptr;
#endif
}

}  // namespace PopMgr::plat

int main() { PopMgr::plat::Touch(); }
