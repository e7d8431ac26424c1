#include "channel/channel_timings.h"

#include <mutex>

namespace PopMgr {
namespace {
std::mutex g_timingsLock;
ChannelTimings g_timings = kChannelTimings;
}  // namespace

ChannelTimings CurrentChannelTimings() {
  std::lock_guard<std::mutex> lock(g_timingsLock);
  return g_timings;
}

void SetChannelTimingsForTesting(const ChannelTimings& timings) {
  std::lock_guard<std::mutex> lock(g_timingsLock);
  g_timings = timings;
}

void ResetChannelTimingsForTesting() { SetChannelTimingsForTesting(kChannelTimings); }

}  // namespace PopMgr
