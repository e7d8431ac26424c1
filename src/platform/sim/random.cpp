/*
 * Hands out random numbers from one shared generator, except that queued forced numbers go first.
 * Seeding is counted and the last seed kept, but the queue stays.
 */
#include "platform/random.h"

#include <deque>

#include "platform/sim/facility.h"
#include "platform/sim/sim_random.h"

namespace PopMgr::plat {
namespace {

struct State {
  MsvcRandom generator;
  std::deque<int> forced;
  int seeds = 0;
  uint32_t lastSeed = 0;
};

using Sim = sim::Facility<State>;

}  // namespace

void SeedRandom(uint32_t seed) {
  Sim::With([&](State& r) {
    r.generator.Seed(seed);
    r.lastSeed = seed;
    ++r.seeds;
  });
}

int NextRandom() {
  return Sim::With([](State& r) {
    if (!r.forced.empty()) {
      int v = r.forced.front();
      r.forced.pop_front();
      return v;
    }
    // Forced numbers do not advance the generator, so its sequence resumes where it stood.
    return r.generator.Next();
  });
}

namespace sim {

void ResetRandom() { Sim::Reset(); }

void ForceRandomNumbers(const std::vector<int>& numbers) {
  // Replaces any forced numbers still waiting.
  Sim::With([&](State& r) { r.forced.assign(numbers.begin(), numbers.end()); });
}

// Uses a generator of its own, so the shared sequence and the seed count are not disturbed.
int FirstRandomAfterSeed(uint32_t seed) { return MsvcRandom(seed).Next(); }

int SeedCalls() {
  return Sim::With([](State& r) { return r.seeds; });
}

uint32_t LastSeed() {
  return Sim::With([](State& r) { return r.lastSeed; });
}

}  // namespace sim
}  // namespace PopMgr::plat
