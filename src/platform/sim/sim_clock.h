// Test controls of the simulated clock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/clock.h"

namespace PopMgr::plat::sim {

// Fixes the local time that GetLocalTime reports.
void SetLocalTime(const LocalTime& time);
// GetLocalTime reports the host's real local time again.
void UseRealLocalTime();
// Fixes the tick count (advanced only by AdvanceTickCount).
void SetTickCount(uint32_t ticks);
// Puts the test in charge of time: the tick count stands at `ticks` and
// moves only by AdvanceTickCount or AdvanceToNextWait, and timed waits begun
// from now on (plat::TimedWait: the simulation's sleeps, event and send
// time-outs) count on it and end when it reaches their deadline.
void DriveClock(uint32_t ticks);
void AdvanceTickCount(uint32_t ms);
// Moves the ticks to the nearest deadline still ahead of a timed wait; false,
// with nothing moved, when no wait has one. `advancedMs` gets the step.
bool AdvanceToNextWait(uint32_t* advancedMs = nullptr);
// The timed waits on the test clock whose deadline is still ahead.
size_t WaitsAhead();
// How many timed waits have begun on the test clock.
uint64_t WaitsBegun();
// TickCount follows the host's monotonic clock again, and so do timed waits;
// waits still on the test clock end as timed out.
void UseRealTickCount();

}  // namespace PopMgr::plat::sim
