#include "platform/random.h"

#include "platform/mutex.h"

namespace PopMgr::plat {
namespace {

Mutex g_lock;
MsvcRandom g_random POPMGR_GUARDED_BY(g_lock);

}  // namespace

void SeedRandom(uint32_t seed) {
  MutexLock lock(g_lock);
  g_random.Seed(seed);
}

int NextRandom() {
  MutexLock lock(g_lock);
  return g_random.Next();
}

}  // namespace PopMgr::plat
