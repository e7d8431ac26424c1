// A pointer that readers load without a lock while a writer replaces it.
// Every object ever published is kept until the holder goes, so a reader that
// loaded one just before it was replaced or withdrawn still uses a live
// object. For objects replaced seldom (a name, a channel's core): the kept
// ones add up.
#pragma once

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "base/locker.h"
#include "base/thread_annotations.h"

namespace _BaseModule {

template <class T>
class CPublishedT {
 public:
  CPublishedT() = default;
  CPublishedT(const CPublishedT&) = delete;
  CPublishedT& operator=(const CPublishedT&) = delete;

  // The object published last; null before the first and after Withdraw.
  // It lives as long as the holder.
  T* Get() const noexcept { return m_current.load(std::memory_order_acquire); }

  // Keeps `object` and publishes it (null publishes nothing and changes
  // nothing). Throws std::bad_alloc when it cannot be kept: `object` is then
  // freed and what was published stays.
  T* Publish(std::unique_ptr<T> object) {
    if (!object) return nullptr;
    CMutexLock lock(m_keptLock);
    m_kept.push_back(std::move(object));
    T* published = m_kept.back().get();
    m_current.store(published, std::memory_order_release);
    return published;
  }

  // Publishes null; every object stays kept.
  void Withdraw() noexcept {
    CMutexLock lock(m_keptLock);
    m_current.store(nullptr, std::memory_order_release);
  }

 private:
  std::atomic<T*> m_current{nullptr};
  CMutex m_keptLock;  // serialises the writers
  std::vector<std::unique_ptr<T>> m_kept POPMGR_GUARDED_BY(m_keptLock);
};

}  // namespace _BaseModule
