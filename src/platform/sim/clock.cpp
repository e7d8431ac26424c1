#include <chrono>
#include <ctime>
#include <mutex>

#include "platform/clock.h"
#include "platform/sim/sim_clock.h"

namespace PopMgr::plat {
namespace {

struct SimClock {
  std::mutex mu;
  bool fixed_time = false;
  LocalTime time;
  bool fixed_ticks = false;
  uint32_t ticks = 0;
};

SimClock& Clock() {
  static SimClock c;
  return c;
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
    if (c.fixed_ticks) return c.ticks;
  }
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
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
}

void AdvanceTickCount(uint32_t ms) {
  SimClock& c = Clock();
  std::lock_guard<std::mutex> lock(c.mu);
  c.ticks += ms;
}

void UseRealTickCount() {
  SimClock& c = Clock();
  std::lock_guard<std::mutex> lock(c.mu);
  c.fixed_ticks = false;
}

}  // namespace sim
}  // namespace PopMgr::plat
