// Events over std::condition_variable, as Windows events behave: a manual-reset
// event stays set until Reset; an auto-reset event releases one wait and
// clears itself. WaitAny waits for the first of two events.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/locker.h"
#include "base/thread_annotations.h"
#include "platform/clock.h"

namespace _BaseModule {

class CEvent {
 public:
  enum Kind { kManualReset, kAutoReset };
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;
  static constexpr int kTimeout = -1;

  explicit CEvent(Kind kind, bool initiallySet = false);
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;
  ~CEvent();

  void Set();
  void Reset();
  // True when the event was (or became) set within timeoutMs; an auto-reset
  // event is cleared by the wait that takes it.
  bool Wait(uint32_t timeoutMs = kInfinite);
  // 0 when `first` was taken, 1 for `second`, kTimeout otherwise. When both
  // are set, `first` is reported (and only it is taken).
  [[nodiscard]] static int WaitAny(CEvent& first, CEvent& second, uint32_t timeoutMs = kInfinite);

 private:
  struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool poked = false;
  };

  bool TryTake();
  void AddWaiter(Waiter* waiter);
  void RemoveWaiter(Waiter* waiter);
  static int WaitFor(CEvent* const* events, int count, uint32_t timeoutMs);
  // A wait borrows the waiter kept by its first event and gives it back: a
  // send thread that waits five times a second for an absent popup manager
  // then allocates no waiter per wait.
  std::unique_ptr<Waiter> TakeWaiter();
  void GiveBackWaiter(std::unique_ptr<Waiter> waiter);

  const Kind m_kind;
  CMutex m_mutex;
  bool m_set POPMGR_GUARDED_BY(m_mutex);
  // Threads waiting on this event.
  std::vector<Waiter*> m_waiters POPMGR_GUARDED_BY(m_mutex);
  // A waiter for the next wait.
  std::unique_ptr<Waiter> m_spare POPMGR_GUARDED_BY(m_mutex);
};

inline CEvent::CEvent(Kind kind, bool initiallySet) : m_kind(kind), m_set(initiallySet) {}

inline CEvent::~CEvent() = default;

inline void CEvent::Set() {
  CMutexLock lock(m_mutex);
  m_set = true;
  // Waiters unregister under m_mutex, so every pointer here is alive.
  for (Waiter* waiter : m_waiters) {
    std::lock_guard<std::mutex> wl(waiter->mutex);
    waiter->poked = true;
    waiter->cv.notify_one();
  }
}

inline void CEvent::Reset() {
  CMutexLock lock(m_mutex);
  m_set = false;
}

inline bool CEvent::TryTake() {
  CMutexLock lock(m_mutex);
  if (!m_set) return false;
  if (m_kind == kAutoReset) m_set = false;
  return true;
}

inline void CEvent::AddWaiter(Waiter* waiter) {
  CMutexLock lock(m_mutex);
  m_waiters.push_back(waiter);
}

inline void CEvent::RemoveWaiter(Waiter* waiter) {
  CMutexLock lock(m_mutex);
  m_waiters.erase(std::remove(m_waiters.begin(), m_waiters.end(), waiter), m_waiters.end());
}

inline bool CEvent::Wait(uint32_t timeoutMs) {
  CEvent* events[] = {this};
  return WaitFor(events, 1, timeoutMs) == 0;
}

inline int CEvent::WaitAny(CEvent& first, CEvent& second, uint32_t timeoutMs) {
  CEvent* events[] = {&first, &second};
  return WaitFor(events, 2, timeoutMs);
}

inline std::unique_ptr<CEvent::Waiter> CEvent::TakeWaiter() {
  std::unique_ptr<Waiter> waiter;
  {
    CMutexLock lock(m_mutex);
    waiter = std::move(m_spare);
  }
  if (!waiter) waiter.reset(new Waiter);
  waiter->poked = false;
  return waiter;
}

inline void CEvent::GiveBackWaiter(std::unique_ptr<Waiter> waiter) {
  CMutexLock lock(m_mutex);
  if (!m_spare) m_spare = std::move(waiter);
}

inline int CEvent::WaitFor(CEvent* const* events, int count, uint32_t timeoutMs) {
  for (int i = 0; i < count; ++i)
    if (events[i]->TryTake()) return i;
  if (timeoutMs == 0) return kTimeout;

  std::optional<PopMgr::plat::TimedWait> timed;
  if (timeoutMs != kInfinite) timed.emplace(timeoutMs);

  std::unique_ptr<Waiter> owned = events[0]->TakeWaiter();
  Waiter& waiter = *owned;
  for (int i = 0; i < count; ++i) events[i]->AddWaiter(&waiter);
  int result = kTimeout;
  for (;;) {
    // A Set after registration pokes the waiter, so none is lost between
    // this check and the wait below.
    for (int i = 0; i < count && result == kTimeout; ++i)
      if (events[i]->TryTake()) result = i;
    if (result != kTimeout) break;
    std::unique_lock<std::mutex> wl(waiter.mutex);
    if (!timed) {
      waiter.cv.wait(wl, [&] { return waiter.poked; });
    } else if (!timed->Wait(waiter.cv, wl, [&] { return waiter.poked; })) {
      wl.unlock();
      for (int i = 0; i < count && result == kTimeout; ++i)
        if (events[i]->TryTake()) result = i;
      break;
    }
    waiter.poked = false;
  }
  // Unregistered under each event's lock: no Set touches it afterwards.
  for (int i = 0; i < count; ++i) events[i]->RemoveWaiter(&waiter);
  events[0]->GiveBackWaiter(std::move(owned));
  return result;
}

}  // namespace _BaseModule
