// Compiled by clang with the thread-safety analysis as errors, over the real
// timings and their lock: case 0 reads them under the lock and compiles;
// case 1 reads them without it and must not compile.
#include "channel/channel_timings.cpp"

namespace PopMgr {

ChannelTimings ReadTimings() {
#if POPMGR_MISUSE == 0
  _BaseModule::CMutexLock lock(g_timingsLock);
#endif
  return g_timings;
}

}  // namespace PopMgr

int main() { return PopMgr::ReadTimings().lookIntervalMs == 0; }
