/*
 * Guards one process-wide generator with a mutex, so seeding and drawing from several threads
 * cannot interleave inside a step.
 */
#include "platform/random.h"

#include <mutex>

namespace PopMgr::plat {
namespace {

std::mutex g_lock;
MsvcRandom g_random;

}  // namespace

void SeedRandom(uint32_t seed) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_random.Seed(seed);
}

int NextRandom() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_random.Next();
}

}  // namespace PopMgr::plat
