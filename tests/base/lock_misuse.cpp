// Compiled by clang with -Wthread-safety -Werror: case 0 locks correctly and
// compiles; every other case touches a guarded member without its lock and
// must not compile.
#include "base/locker.h"

namespace {

using _BaseModule::CAutoLocker;
using _BaseModule::CCriticalSection;
using _BaseModule::CMutex;
using _BaseModule::CMutexLock;

class Guarded {
 public:
  void Run() {
#if POPMGR_MISUSE == 0
    {
      CMutexLock lock(m_mutex);
      ++m_count;
    }
    CAutoLocker lock(&m_section);
    m_text = 1;
#elif POPMGR_MISUSE == 1
    ++m_count;  // written without m_mutex
#elif POPMGR_MISUSE == 2
    CMutexLock lock(m_mutex);
    m_text = 1;  // written under the wrong lock
#elif POPMGR_MISUSE == 3
    { CAutoLocker lock(&m_section); }
    m_text = 2;  // written after the guard's scope
#elif POPMGR_MISUSE == 4
    m_mutex.lock();  // still held when the function returns
#endif
  }

 private:
  CMutex m_mutex;
  int m_count POPMGR_GUARDED_BY(m_mutex) = 0;
  CCriticalSection m_section;
  int m_text POPMGR_GUARDED_BY(m_section) = 0;
};

}  // namespace

int main() {
  Guarded g;
  g.Run();
}
