// Process-wide singleton base. Instance() creates T on first use under a lock
// that is itself created lazily under a static creation guard; the pointer is
// published only after T is fully constructed. DestroyInstance() deletes both.
// DetachInstance(instance) unpublishes an instance without deleting it: the
// caller owns it from then on, and the next Instance() creates a new one.
#pragma once

#include <atomic>
#include <new>

#include "base/locker.h"

namespace _BaseModule {

template <class T>
class CSingletonT {
 public:
  [[nodiscard]] static T* Instance();
  static void DestroyInstance();
  // True when `instance` was the published one and is no longer.
  static bool DetachInstance(T* instance);

 protected:
  CSingletonT() = default;
  ~CSingletonT() = default;

 private:
  static std::atomic<T*> s_instance;
  static std::atomic<ILocker*> s_lock;
  static CCriticalSection s_createGuard;
};

template <class T>
std::atomic<T*> CSingletonT<T>::s_instance{nullptr};
template <class T>
std::atomic<ILocker*> CSingletonT<T>::s_lock{nullptr};
template <class T>
CCriticalSection CSingletonT<T>::s_createGuard;

template <class T>
T* CSingletonT<T>::Instance() {
  ILocker* lock = s_lock.load(std::memory_order_acquire);
  if (!lock) {
    s_createGuard.Lock();
    lock = s_lock.load(std::memory_order_acquire);
    if (!lock) {
      lock = new (std::nothrow) CCriticalSection();
      s_lock.store(lock, std::memory_order_release);
    }
    s_createGuard.Unlock();
    if (!lock) return nullptr;
  }
  if (T* existing = s_instance.load(std::memory_order_acquire)) return existing;

  lock->Lock();
  T* instance = s_instance.load(std::memory_order_acquire);
  if (!instance) {
    try {
      instance = new T();
    } catch (...) {
      instance = nullptr;
    }
    // A full barrier before the pointer is published. TSan does not model
    // fences (GCC refuses them under -fsanitize=thread with warnings as
    // errors); for it the seq_cst store alone publishes.
#if !defined(__SANITIZE_THREAD__)
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
    s_instance.store(instance, std::memory_order_seq_cst);
  }
  lock->Unlock();
  return instance;
}

template <class T>
void CSingletonT<T>::DestroyInstance() {
  ILocker* lock = s_lock.load(std::memory_order_acquire);
  if (s_instance.load(std::memory_order_acquire) && lock) {
    lock->Lock();
    if (T* instance = s_instance.exchange(nullptr, std::memory_order_acq_rel)) delete instance;
    lock->Unlock();
  }
  s_createGuard.Lock();
  lock = s_lock.exchange(nullptr, std::memory_order_acq_rel);
  s_createGuard.Unlock();
  delete lock;
}

template <class T>
bool CSingletonT<T>::DetachInstance(T* instance) {
  ILocker* lock = s_lock.load(std::memory_order_acquire);
  if (!instance || !lock) return false;
  lock->Lock();
  T* expected = instance;
  const bool detached =
      s_instance.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
  lock->Unlock();
  return detached;
}

}  // namespace _BaseModule
