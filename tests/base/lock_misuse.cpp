// Compiled by clang with the thread-safety analysis as errors: case 0 locks
// correctly and compiles; cases 1 to 5 misuse a lock and must not compile.
// Case 99 is no misuse but a syntax error, for the check of the cases
// themselves.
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
    CAutoLocker outer(&m_outer);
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
#elif POPMGR_MISUSE == 5
    CAutoLocker inner(&m_section);
    CAutoLocker outer(&m_outer);  // against the declared order
#elif POPMGR_MISUSE == 99
    CMutexLock lock(m_mutex)++ m_count;
#endif
  }

 private:
  CMutex m_mutex;
  int m_count POPMGR_GUARDED_BY(m_mutex) = 0;
  CCriticalSection m_outer POPMGR_ACQUIRED_BEFORE(m_section);
  CCriticalSection m_section;
  int m_text POPMGR_GUARDED_BY(m_section) = 0;
};

}  // namespace

int main() {
  Guarded g;
  g.Run();
}
