// The channel's timing constants. Production uses kChannelTimings; tests may
// shorten them for channels created afterwards (SetChannelTimingsForTesting).
#pragma once

#include <cstdint>

namespace PopMgr {

struct ChannelTimings {
  uint32_t sendTimeoutMs;   // time-out of one WM_COPYDATA send
  uint32_t lookIntervalMs;  // pause between looks for the popup manager's window
  uint32_t drainLimitMs;    // longest sending after the quit event was first seen
};

constexpr ChannelTimings kChannelTimings{5000, 200, 10000};

// The timings a new channel core takes.
ChannelTimings CurrentChannelTimings();

// Test-only: timings for channel cores created from now on (the real ones
// again after ResetChannelTimingsForTesting).
void SetChannelTimingsForTesting(const ChannelTimings& timings);
void ResetChannelTimingsForTesting();

}  // namespace PopMgr
