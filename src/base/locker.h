// Locks of the module: an abstract lock, a re-entrant critical section, a
// plain mutex (platform/mutex.h) and their scope guards. The slot order of
// ILocker is Lock, Unlock, destructor. The thread-safety analysis knows each
// lock as a capability; it does not know re-entry, so a scope takes a lock
// once and a nested call takes it again.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/thread_annotations.h"
#include "platform/mutex.h"
#include "platform/thread.h"

namespace _BaseModule {

class POPMGR_CAPABILITY("mutex") ILocker {
 public:
  virtual int Lock() POPMGR_ACQUIRE() = 0;    // always 1
  virtual int Unlock() POPMGR_RELEASE() = 0;  // always 1
  virtual ~ILocker() = default;
};

// One re-entrant critical section: the owner may take it again. A plain
// mutex, the owner's thread id and a depth: the owner alone reads its own id
// here, so no lock guards the owner word.
class POPMGR_CAPABILITY("mutex") CCriticalSection : public ILocker {
 public:
  CCriticalSection() = default;
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;
  ~CCriticalSection() override = default;

  int Lock() POPMGR_ACQUIRE() override {
    const uint32_t self = PopMgr::plat::CurrentThreadId();
    // Only the owner can find its own id here; every other thread sees
    // another value and takes the mutex.
    if (m_owner.load(std::memory_order_relaxed) == self) {
      ++m_depth;
      return 1;
    }
    m_mutex.lock();
    m_owner.store(self, std::memory_order_relaxed);
    m_depth = 1;
    return 1;
  }
  int Unlock() POPMGR_RELEASE() override {
    if (--m_depth == 0) {
      m_owner.store(0, std::memory_order_relaxed);
      m_mutex.unlock();
    }
    return 1;
  }

 private:
  std::mutex m_mutex;
  std::atomic<uint32_t> m_owner{0};  // the owning thread's id, 0 when free
  uint32_t m_depth = 0;              // the owner's only
};

// Scope guard over an ILocker that may be null.
class POPMGR_SCOPED_CAPABILITY CAutoLocker {
 public:
  explicit CAutoLocker(ILocker* locker) POPMGR_ACQUIRE(locker) : m_locker(locker) {
    if (m_locker) m_locker->Lock();
  }
  CAutoLocker(const CAutoLocker&) = delete;
  CAutoLocker& operator=(const CAutoLocker&) = delete;
  virtual ~CAutoLocker() POPMGR_RELEASE() {
    if (m_locker) m_locker->Unlock();
    m_locker = nullptr;
  }

 private:
  ILocker* m_locker;
};

// The plain mutex of the platform and its scope guard.
using CMutex = PopMgr::plat::Mutex;
using CMutexLock = PopMgr::plat::MutexLock;

}  // namespace _BaseModule
