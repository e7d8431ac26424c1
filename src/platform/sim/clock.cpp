#include <chrono>
#include <ctime>
#include <map>
#include <mutex>

#include "platform/clock.h"
#include "platform/sim/sim_clock.h"

namespace PopMgr::plat {
namespace {

// A timed wait on the test clock: its deadline and, while it sleeps, its
// condition variable.
struct TestWait {
  uint64_t deadline = 0;
  std::condition_variable* cv = nullptr;
};

struct SimClock {
  std::mutex mu;
  bool fixed_time = false;
  LocalTime time;
  bool fixed_ticks = false;
  uint64_t ticks = 0;
  // The test clock: timed waits count on the fixed ticks.
  bool driven = false;
  std::map<const TimedWait*, TestWait> waits;
  uint64_t waitsBegun = 0;
};

SimClock& Clock() {
  static SimClock c;
  return c;
}

// Wakes the waits whose deadline has come. Under c.mu.
void WakeDue(SimClock& c) {
  for (auto& [wait, entry] : c.waits)
    if (entry.deadline <= c.ticks && entry.cv) entry.cv->notify_all();
}

}  // namespace

LocalTime GetLocalTime() {
  {
    SimClock& c = Clock();
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.fixed_time) return c.time;
  }
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  LocalTime lt;
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.day_of_week = tm.tm_wday;
  lt.day = tm.tm_mday;
  lt.hour = tm.tm_hour;
  lt.minute = tm.tm_min;
  lt.second = tm.tm_sec;
  lt.milliseconds = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
      1000);
  return lt;
}

uint32_t TickCount() {
  {
    SimClock& c = Clock();
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.fixed_ticks) return static_cast<uint32_t>(c.ticks);
  }
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

TimedWait::TimedWait(uint32_t timeoutMs) {
  {
    SimClock& c = Clock();
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.driven) {
      m_testClock = true;
      m_testDeadline = c.ticks + timeoutMs;
      c.waits[this].deadline = m_testDeadline;
      ++c.waitsBegun;
      return;
    }
  }
  m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

TimedWait::~TimedWait() {
  if (!m_testClock) return;
  SimClock& c = Clock();
  std::lock_guard<std::mutex> lock(c.mu);
  c.waits.erase(this);
}

bool TimedWait::WaitOnce(std::condition_variable& cv, std::unique_lock<std::mutex>& lock) {
  if (!m_testClock) return cv.wait_until(lock, m_deadline) != std::cv_status::timeout;
  SimClock& c = Clock();
  {
    std::lock_guard<std::mutex> cl(c.mu);
    auto it = c.waits.find(this);
    // Gone: the test let go of the clock, which ends the waits on it.
    if (it == c.waits.end() || c.ticks >= m_testDeadline) return false;
    it->second.cv = &cv;
  }
  // An advance between the look above and this wait notifies no one; the
  // short real slice catches it.
  cv.wait_for(lock, std::chrono::milliseconds(2));
  std::lock_guard<std::mutex> cl(c.mu);
  auto it = c.waits.find(this);
  if (it == c.waits.end()) return false;
  it->second.cv = nullptr;
  return c.ticks < m_testDeadline;
}

namespace sim {

void SetLocalTime(const LocalTime& time) {
  SimClock& c = Clock();
  std::lock_guard<std::mutex> lock(c.mu);
  c.fixed_time = true;
  c.time = time;
}

void UseRealLocalTime() {
  SimClock& c = Clock();
  std::lock_guard<std::mutex> lock(c.mu);
  c.fixed_time = false;
}

void SetTickCount(uint32_t ticks) {
  SimClock& c = Clock();
  std::lock_guard<std::mutex> lock(c.mu);
  c.fixed_ticks = true;
  c.ticks = ticks;
  WakeDue(c);
}


void DriveClock(uint32_t ticks) {
  SimClock& c = Clock();
  std::lock_guard<std::mutex> lock(c.mu);
  c.fixed_ticks = true;
  c.driven = true;
  c.ticks = ticks;
}

void AdvanceTickCount(uint32_t ms) {
  SimClock& c = Clock();
  std::lock_guard<std::mutex> lock(c.mu);
  c.ticks += ms;
  WakeDue(c);
}

bool AdvanceToNextWait(uint32_t* advancedMs) {
  SimClock& c = Clock();
  std::lock_guard<std::mutex> lock(c.mu);
  uint64_t next = UINT64_MAX;
  for (const auto& [wait, entry] : c.waits)
    if (entry.deadline > c.ticks && entry.deadline < next) next = entry.deadline;
  if (next == UINT64_MAX) return false;
  if (advancedMs) *advancedMs = static_cast<uint32_t>(next - c.ticks);
  c.ticks = next;
  WakeDue(c);
  return true;
}

size_t WaitsAhead() {
  SimClock& c = Clock();
  std::lock_guard<std::mutex> lock(c.mu);
  size_t n = 0;
  for (const auto& [wait, entry] : c.waits) n += entry.deadline > c.ticks;
  return n;
}

uint64_t WaitsBegun() {
  SimClock& c = Clock();
  std::lock_guard<std::mutex> lock(c.mu);
  return c.waitsBegun;
}

void UseRealTickCount() {
  SimClock& c = Clock();
  std::lock_guard<std::mutex> lock(c.mu);
  c.fixed_ticks = false;
  c.driven = false;
  for (auto& [wait, entry] : c.waits)
    if (entry.cv) entry.cv->notify_all();
  c.waits.clear();
}

}  // namespace sim
}  // namespace PopMgr::plat
