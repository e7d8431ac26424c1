/*
 * Reads the local time and the tick counter, and waits on condition variables against a fixed
 * deadline.
 */
#include "platform/clock.h"

#include <windows.h>

namespace PopMgr::plat {

LocalTime GetLocalTime() {
  SYSTEMTIME st;
  ::GetLocalTime(&st);
  LocalTime t;
  t.year = st.wYear;
  t.month = st.wMonth;
  t.dayOfWeek = st.wDayOfWeek;
  t.day = st.wDay;
  t.hour = st.wHour;
  t.minute = st.wMinute;
  t.second = st.wSecond;
  t.milliseconds = st.wMilliseconds;
  return t;
}

// Wraps to 0 after about 49.7 days; subtract unsigned values to get elapsed time.
uint32_t TickCount() { return ::GetTickCount(); }

// Repeated waits share one budget: of 500 ms, a wake after 200 leaves 300.
TimedWait::TimedWait(uint32_t timeoutMs)
    : m_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)) {}

TimedWait::~TimedWait() = default;

// True may also be a spurious wake, so the caller rechecks its condition.
bool TimedWait::WaitOnce(std::condition_variable& cv, std::unique_lock<std::mutex>& lock) {
  return cv.wait_until(lock, m_deadline) != std::cv_status::timeout;
}

}  // namespace PopMgr::plat
