// The simulation's clock in a test's hands.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/clock.h"
#include "platform/sim/sim_clock.h"
#include "support/wait.h"

namespace testsupport {

namespace plat = PopMgr::plat;

// For its life the tick count stands still unless the test moves it, and the
// simulation's timed waits count on it. Make it before the threads that wait
// and let them end before it goes.
class TestClock {
 public:
  explicit TestClock(uint32_t start = 0x10000) { plat::sim::DriveClock(start); }
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;
  ~TestClock() { plat::sim::UseRealTickCount(); }

  uint32_t Now() const { return plat::TickCount(); }

  // Once a thread waits for a tick ahead (within `limit` of real time),
  // moves the clock to the nearest such tick; the step, or 0 when none came.
  // Call it only while the waits ahead are all meant to run out: a send to a
  // window that would answer times out too when the clock passes it.
  uint32_t StepToNextWait(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    uint32_t step = 0;
    WaitUntil([&] { return plat::sim::AdvanceToNextWait(&step); }, limit,
              std::chrono::milliseconds(1));
    return step;
  }

  // Steps from wait to wait until done() holds; false when it still does not
  // after `limitMs` of clock time or 10 s of real time.
  template <class Pred>
  bool RunUntil(Pred done, uint32_t limitMs) {
    const uint32_t start = Now();
    return WaitUntil(
        [&] {
          if (done()) return true;
          if (Now() - start < limitMs) (void)plat::sim::AdvanceToNextWait();
          return false;
        },
        std::chrono::milliseconds(10000), std::chrono::milliseconds(1));
  }
};

}  // namespace testsupport
