// One simulated facility: its state, the lock that guards it and its reset.
//
// A facility's file keeps its state in a struct State and reaches it only
// through `using Sim = sim::Facility<State>;`: Sim::With(fn) runs fn(state)
// under the facility's lock, Sim::WithLock(fn) hands fn the lock as well (for
// condition-variable waits and for calls made without it). The state is made
// on first use and never destroyed, so a detached thread that still runs
// while the process exits finds it. Sim::Reset puts it back to a fresh State,
// or calls State::Reset when some of it outlives a test (open handles, live
// windows and threads); ResetAll resets every facility made so far.
#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace PopMgr::plat::sim {

// Every simulated facility back to its first state: one call per test.
void ResetAll();

namespace detail {

// Adds a facility's reset to ResetAll.
void RegisterReset(void (*reset)());

template <class T, class = void>
struct HasReset : std::false_type {};
template <class T>
struct HasReset<T, std::void_t<decltype(std::declval<T&>().Reset())>> : std::true_type {};

}  // namespace detail

template <class State>
class Facility {
 public:
  // fn(State&) under the lock; returns what fn returns.
  template <class Fn>
  static decltype(auto) With(Fn&& fn) {
    Facility& f = Instance();
    MutexLock lock(f.m_mutex);
    return std::forward<Fn>(fn)(f.m_state);
  }

  // fn(State&, std::unique_lock<std::mutex>&) under the lock; fn may unlock
  // and lock again, and touches the state only while it holds the lock.
  template <class Fn>
  static decltype(auto) WithLock(Fn&& fn) {
    Facility& f = Instance();
    UniqueMutexLock lock(f.m_mutex);
    return std::forward<Fn>(fn)(f.m_state, lock.native());
  }

  static void Reset() {
    With([](State& s) {
      if constexpr (detail::HasReset<State>::value)
        s.Reset();
      else
        s = State();
    });
  }

 private:
  Facility() { detail::RegisterReset(&Facility::Reset); }

  static Facility& Instance() {
    static Facility& f = *new Facility;
    return f;
  }

  Mutex m_mutex;
  State m_state POPMGR_GUARDED_BY(m_mutex);
};

}  // namespace PopMgr::plat::sim
