// A std::mutex that clang's thread-safety analysis knows (the standard
// library's is not annotated) and its scope guards. It lives with the
// platform so that every layer, the platform's own code and the simulation
// included, locks through it; base/locker.h names it CMutex.
#pragma once

#include <mutex>

#include "platform/thread_annotations.h"

namespace PopMgr::plat {

class POPMGR_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() POPMGR_ACQUIRE() { m_mutex.lock(); }
  void unlock() POPMGR_RELEASE() { m_mutex.unlock(); }

 private:
  friend class UniqueMutexLock;
  std::mutex m_mutex;
};

// Holds a Mutex for its scope.
class POPMGR_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) POPMGR_ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() POPMGR_RELEASE() { m_mutex.unlock(); }

 private:
  Mutex& m_mutex;
};

// Holds a Mutex for its scope through a std::unique_lock, which a
// condition-variable wait, or a call made without the lock, may release and
// take again inside.
class POPMGR_SCOPED_CAPABILITY UniqueMutexLock {
 public:
  explicit UniqueMutexLock(Mutex& mutex) POPMGR_ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
  UniqueMutexLock(const UniqueMutexLock&) = delete;
  UniqueMutexLock& operator=(const UniqueMutexLock&) = delete;
  ~UniqueMutexLock() POPMGR_RELEASE() {}

  std::unique_lock<std::mutex>& native() { return m_lock; }

 private:
  std::unique_lock<std::mutex> m_lock;
};

}  // namespace PopMgr::plat
