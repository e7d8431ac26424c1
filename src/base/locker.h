// Locks of the module: an abstract lock, a re-entrant critical section and a
// scope guard. The slot order of ILocker is Lock, Unlock, destructor.
#pragma once

#include <mutex>

namespace _BaseModule {

class ILocker {
 public:
  virtual int Lock() = 0;    // always 1
  virtual int Unlock() = 0;  // always 1
  virtual ~ILocker() = default;
};

// One re-entrant critical section: the owner may take it again.
class CCriticalSection : public ILocker {
 public:
  CCriticalSection() = default;
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;
  ~CCriticalSection() override = default;

  int Lock() override {
    m_mutex.lock();
    return 1;
  }
  int Unlock() override {
    m_mutex.unlock();
    return 1;
  }

 private:
  std::recursive_mutex m_mutex;
};

// Scope guard over an ILocker that may be null.
class CAutoLocker {
 public:
  explicit CAutoLocker(ILocker* locker) : m_locker(locker) {
    if (m_locker) m_locker->Lock();
  }
  CAutoLocker(const CAutoLocker&) = delete;
  CAutoLocker& operator=(const CAutoLocker&) = delete;
  virtual ~CAutoLocker() {
    if (m_locker) m_locker->Unlock();
    m_locker = nullptr;
  }

 private:
  ILocker* m_locker;
};

}  // namespace _BaseModule
