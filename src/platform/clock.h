// Clock facilities: local wall-clock time, the 32-bit millisecond tick and
// timed waits on a condition variable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace PopMgr::plat {

// GetLocalTime's fields.
struct LocalTime {
  int year = 1601;
  int month = 1;      // 1..12
  int dayOfWeek = 0;  // 0 Sunday
  int day = 1;        // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int milliseconds = 0;
};

LocalTime GetLocalTime();
// GetTickCount: milliseconds since start-up, wrapping at 2^32.
uint32_t TickCount();

// One wait with a time-out on a condition variable, the time-out counted from
// construction on the host's monotonic clock; in the simulation, on the test
// clock while a test drives it (sim_clock.h).
class TimedWait {
 public:
  explicit TimedWait(uint32_t timeoutMs);
  TimedWait(const TimedWait&) = delete;
  TimedWait& operator=(const TimedWait&) = delete;
  ~TimedWait();

  // As condition_variable::wait_until: waits, `lock` held, until done() holds
  // or the time-out passed; returns done().
  template <class Pred>
  bool Wait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Pred done) {
    while (!done())
      if (!WaitOnce(cv, lock)) return done();
    return true;
  }

 private:
  // One wait on cv; false once the time-out has passed.
  bool WaitOnce(std::condition_variable& cv, std::unique_lock<std::mutex>& lock);

  std::chrono::steady_clock::time_point m_deadline;
};

}  // namespace PopMgr::plat
