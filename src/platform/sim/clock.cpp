/*
 * Gives local time, tick count and timed waits either from the host's clocks or from values a test
 * has set. Once DriveClock has run, each new TimedWait is entered in a shared table with its
 * deadline in fixed ticks, and moving the ticks forward wakes the waits that have come due.
 * WaitOnce sleeps in short slices and its caller loops on it, checking its own condition in
 * between. The facility's lock guards the table; the caller's own lock is taken before it, never
 * inside it.
 */
#include <chrono>
#include <ctime>
#include <map>

#include "platform/clock.h"
#include "platform/sim/facility.h"
#include "platform/sim/sim_clock.h"

namespace PopMgr::plat {
namespace {

// A timed wait begun on the test clock, until the wait goes: its deadline
// and, while it sleeps, its condition variable.
struct TestWait {
  uint64_t deadline = 0;
  // Set only while the wait sleeps. It is notified under the facility's lock, which the sleeper
  // must take before it can leave WaitOnce, so the condition variable is still alive at that
  // moment.
  std::condition_variable* cv = nullptr;
  bool ended = false;  // the test let go of the clock: the wait has timed out
};

struct State {
  bool fixedTime = false;
  LocalTime time;
  bool fixedTicks = false;
  // Kept in 64 bits so that deadlines do not wrap: ticks 4294967280 plus a timeout of 100 gives
  // 4294967380, although TickCount returns only the low 32 bits.
  uint64_t ticks = 0;
  // The test clock: timed waits count on the fixed ticks.
  bool driven = false;
  std::map<const TimedWait*, TestWait> waits;
  uint64_t waitsBegun = 0;

  // The host's clock again; the waits on the test clock end as timed out.
  void UseRealTicks() {
    fixedTicks = false;
    driven = false;
    for (auto& [wait, entry] : waits) {
      // Marked, not erased: a sleeper still looks its entry up when it wakes, and only the
      // destructor removes it.
      entry.ended = true;
      if (entry.cv) entry.cv->notify_all();
    }
  }
  void Reset() {
    fixedTime = false;
    UseRealTicks();
  }
  // Wakes the waits whose deadline has come.
  void WakeDue() {
    for (auto& [wait, entry] : waits)
      if (entry.deadline <= ticks && entry.cv) entry.cv->notify_all();
  }
  bool Ahead(const TestWait& entry) const { return !entry.ended && entry.deadline > ticks; }
};

using Sim = sim::Facility<State>;

}  // namespace

LocalTime GetLocalTime() {
  bool fixed = false;
  const LocalTime time = Sim::With([&](State& c) {
    fixed = c.fixedTime;
    return c.time;
  });
  if (fixed) return time;
  // One reading gives both the seconds and the milliseconds, so the two cannot straddle a second's
  // change.
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  LocalTime lt;
  // std::tm counts years from 1900 and months from 0; its weekday, 0 for Sunday, is taken as it
  // is.
  lt.year = tm.tm_year + 1900;
  lt.month = tm.tm_mon + 1;
  lt.dayOfWeek = tm.tm_wday;
  lt.day = tm.tm_mday;
  lt.hour = tm.tm_hour;
  lt.minute = tm.tm_min;
  lt.second = tm.tm_sec;
  lt.milliseconds = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  return lt;
}

uint32_t TickCount() {
  bool fixed = false;
  const uint64_t ticks = Sim::With([&](State& c) {
    fixed = c.fixedTicks;
    return c.ticks;
  });
  if (fixed) return static_cast<uint32_t>(ticks);
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

TimedWait::TimedWait(uint32_t timeoutMs)
    : m_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs)) {
  Sim::With([&](State& c) {
    // Fixed ticks alone do not register a wait; it then runs on the steady clock to m_deadline.
    if (!c.driven) return;
    // The object's address is the key, and the destructor erases by the same address.
    c.waits[this].deadline = c.ticks + timeoutMs;
    ++c.waitsBegun;
  });
}

TimedWait::~TimedWait() {
  Sim::With([&](State& c) { c.waits.erase(this); });
}

// True means there may be time left, not that the condition holds: the short slice also returns
// true when nothing happened. False means the deadline has passed or the test clock was let go.
bool TimedWait::WaitOnce(std::condition_variable& cv, std::unique_lock<std::mutex>& lock) {
  enum class Step { kReal, kOver, kSleep };
  const Step step = Sim::With([&](State& c) {
    auto it = c.waits.find(this);
    if (it == c.waits.end()) return Step::kReal;
    if (it->second.ended || c.ticks >= it->second.deadline) return Step::kOver;
    it->second.cv = &cv;
    return Step::kSleep;
  });
  if (step == Step::kReal) return cv.wait_until(lock, m_deadline) != std::cv_status::timeout;
  if (step == Step::kOver) return false;
  // An advance between the look above and this wait notifies no one; the
  // short real slice catches it.
  cv.wait_for(lock, std::chrono::milliseconds(2));
  return Sim::With([&](State& c) {
    TestWait& entry = c.waits.at(this);
    entry.cv = nullptr;
    return c.Ahead(entry);
  });
}

namespace sim {

void SetLocalTime(const LocalTime& time) {
  Sim::With([&](State& c) {
    c.fixedTime = true;
    c.time = time;
  });
}

void UseRealLocalTime() {
  Sim::With([](State& c) { c.fixedTime = false; });
}

void SetTickCount(uint32_t ticks) {
  Sim::With([&](State& c) {
    c.fixedTicks = true;
    c.ticks = ticks;
    c.WakeDue();
  });
}

// Waits begun from here on count on these ticks; those begun earlier on the steady clock stay
// there.
void DriveClock(uint32_t ticks) {
  Sim::With([&](State& c) {
    c.fixedTicks = true;
    c.driven = true;
    c.ticks = ticks;
  });
}

void AdvanceTickCount(uint32_t ms) {
  Sim::With([&](State& c) {
    c.ticks += ms;
    c.WakeDue();
  });
}

// Jumps to the nearest deadline. With ticks at 1000 and waits due at 1250 and 1400, it reports
// 250, sets 1250 and wakes only the first. With no wait ahead it returns false and leaves the
// clock and *advancedMs alone.
bool AdvanceToNextWait(uint32_t* advancedMs) {
  return Sim::With([&](State& c) {
    uint64_t next = UINT64_MAX;
    for (const auto& [wait, entry] : c.waits)
      if (c.Ahead(entry) && entry.deadline < next) next = entry.deadline;
    if (next == UINT64_MAX) return false;
    if (advancedMs) *advancedMs = static_cast<uint32_t>(next - c.ticks);
    c.ticks = next;
    c.WakeDue();
    return true;
  });
}

size_t WaitsAhead() {
  return Sim::With([](State& c) {
    size_t n = 0;
    for (const auto& [wait, entry] : c.waits) n += c.Ahead(entry);
    return n;
  });
}

// Counts only waits on the test clock and is not cleared by a reset, so compare two readings.
uint64_t WaitsBegun() {
  return Sim::With([](State& c) { return c.waitsBegun; });
}

void UseRealTickCount() {
  Sim::With([](State& c) { c.UseRealTicks(); });
}

}  // namespace sim
}  // namespace PopMgr::plat
