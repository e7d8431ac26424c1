#include "platform/random.h"

#include <deque>
#include <mutex>

#include "platform/sim/sim_random.h"

namespace PopMgr::plat {
namespace {

struct Random {
  std::mutex mu;
  MsvcRandom generator;
  std::deque<int> forced;
  int seeds = 0;
  uint32_t last_seed = 0;
};

Random& State() {
  // Never destroyed: a detached report thread may still use it while the
  // process exits.
  static Random* r = new Random();
  return *r;
}

}  // namespace

void SeedRandom(uint32_t seed) {
  Random& r = State();
  std::lock_guard<std::mutex> lock(r.mu);
  r.generator.Seed(seed);
  r.last_seed = seed;
  ++r.seeds;
}

int NextRandom() {
  Random& r = State();
  std::lock_guard<std::mutex> lock(r.mu);
  if (!r.forced.empty()) {
    int v = r.forced.front();
    r.forced.pop_front();
    return v;
  }
  return r.generator.Next();
}

namespace sim {

void ResetRandom() {
  Random& r = State();
  std::lock_guard<std::mutex> lock(r.mu);
  r.generator.Seed(1);
  r.forced.clear();
  r.seeds = 0;
  r.last_seed = 0;
}

void ForceRandomNumbers(const std::vector<int>& numbers) {
  Random& r = State();
  std::lock_guard<std::mutex> lock(r.mu);
  r.forced.assign(numbers.begin(), numbers.end());
}

int FirstRandomAfterSeed(uint32_t seed) { return MsvcRandom(seed).Next(); }

int SeedCalls() {
  Random& r = State();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.seeds;
}

uint32_t LastSeed() {
  Random& r = State();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.last_seed;
}

}  // namespace sim
}  // namespace PopMgr::plat
