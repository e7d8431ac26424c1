/*
 * Holds the process-wide timings behind one mutex; they are copied out and replaced as a whole
 * struct, so a reader never sees old and new values mixed.
 */
#include "channel/channel_timings.h"

#include "base/locker.h"

namespace PopMgr {
namespace {
_BaseModule::CMutex g_timingsLock;
ChannelTimings g_timings POPMGR_GUARDED_BY(g_timingsLock) = kChannelTimings;
}  // namespace

ChannelTimings CurrentChannelTimings() {
  _BaseModule::CMutexLock lock(g_timingsLock);
  return g_timings;
}

void SetChannelTimingsForTest(const ChannelTimings& timings) {
  _BaseModule::CMutexLock lock(g_timingsLock);
  g_timings = timings;
}

void ResetChannelTimingsForTest() { SetChannelTimingsForTest(kChannelTimings); }

}  // namespace PopMgr
