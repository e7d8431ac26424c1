// Test controls of the simulated clock.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace PopMgr::plat::sim {

// Fixes the local time that GetLocalTime reports.
void SetLocalTime(const LocalTime& time);
// GetLocalTime reports the host's real local time again.
void UseRealLocalTime();
// Fixes the tick count (advanced only by AdvanceTickCount).
void SetTickCount(uint32_t ticks);
void AdvanceTickCount(uint32_t ms);
// TickCount follows the host's monotonic clock again.
void UseRealTickCount();

}  // namespace PopMgr::plat::sim
