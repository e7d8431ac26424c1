// The channel's timing constants and the bound of its send queue. Production
// uses kChannelTimings; tests may shorten them for channels created afterwards
// (SetChannelTimingsForTest).
#pragma once

#include <cstdint>

namespace PopMgr {

// Bytes the send queue may hold (each frame counts its size and its queue
// node) before PostFrame refuses frames: 256 MiB, over five minutes of the
// fastest delivery measured (about 11 000 frames of 65 bytes a second), far
// beyond what a host posts while its popup manager is slow or absent.
constexpr uint32_t kSendQueueLimitBytes = 256u << 20;

struct ChannelTimings {
  uint32_t sendTimeoutMs;   // time-out of one WM_COPYDATA send
  uint32_t lookIntervalMs;  // pause between looks for the popup manager's window,
                            // and after a frame for it that could not be delivered
  uint32_t drainLimitMs;    // longest sending after the quit event was first seen
  uint32_t queueLimitBytes = kSendQueueLimitBytes;
};

constexpr ChannelTimings kChannelTimings{5000, 200, 10000};

// The timings a new channel core takes.
ChannelTimings CurrentChannelTimings();

// Test-only: timings for channel cores created from now on (the real ones
// again after ResetChannelTimingsForTest).
void SetChannelTimingsForTest(const ChannelTimings& timings);
void ResetChannelTimingsForTest();

}  // namespace PopMgr
