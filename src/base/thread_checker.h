// An object whose calls must all come from one thread holds a CThreadChecker
// and checks it with POPMGR_DCHECK_CALLED_ON_VALID_THREAD. The checker is
// bound to the first thread that asks it; Detach lets the next caller bind it
// again (an object handed on to another thread).
#pragma once

#include <thread>

#include "base/check.h"
#include "base/locker.h"

namespace _BaseModule {

class CThreadChecker {
 public:
  CThreadChecker() = default;
  CThreadChecker(const CThreadChecker&) = delete;
  CThreadChecker& operator=(const CThreadChecker&) = delete;

  // True on the bound thread; the first call binds the calling thread.
  [[nodiscard]] bool CalledOnValidThread() const {
    CMutexLock lock(m_mutex);
    const std::thread::id self = std::this_thread::get_id();
    if (m_owner == std::thread::id()) m_owner = self;
    return m_owner == self;
  }
  void Detach() {
    CMutexLock lock(m_mutex);
    m_owner = std::thread::id();
  }

 private:
  mutable CMutex m_mutex;
  mutable std::thread::id m_owner POPMGR_GUARDED_BY(m_mutex);  // none until the first call
};

}  // namespace _BaseModule

#define POPMGR_DCHECK_CALLED_ON_VALID_THREAD(checker) POPMGR_DCHECK((checker).CalledOnValidThread())
