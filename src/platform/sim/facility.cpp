#include "platform/sim/facility.h"

#include <vector>

namespace PopMgr::plat::sim {
namespace {

struct Resets {
  Mutex mutex;
  std::vector<void (*)()> list POPMGR_GUARDED_BY(mutex);
};

Resets& TheResets() {
  static Resets& r = *new Resets;
  return r;
}

}  // namespace

void ResetAll() {
  // Run without the list's lock: a reset may make another facility, which
  // registers itself.
  std::vector<void (*)()> list;
  {
    Resets& r = TheResets();
    MutexLock lock(r.mutex);
    list = r.list;
  }
  for (void (*reset)() : list) reset();
}

namespace detail {

void RegisterReset(void (*reset)()) {
  Resets& r = TheResets();
  MutexLock lock(r.mutex);
  r.list.push_back(reset);
}

}  // namespace detail
}  // namespace PopMgr::plat::sim
