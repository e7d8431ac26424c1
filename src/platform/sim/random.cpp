#include "platform/random.h"

#include <deque>
#include <mutex>

#include "platform/sim/sim_random.h"

namespace plat {
namespace {

struct Random {
  std::mutex mu;
  uint32_t state = 1;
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

int Step(uint32_t* state) {
  *state = *state * 214013u + 2531011u;
  return static_cast<int>((*state >> 16) & kRandomMax);
}

}  // namespace

void SeedRandom(uint32_t seed) {
  Random& r = State();
  std::lock_guard<std::mutex> lock(r.mu);
  r.state = seed;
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
  return Step(&r.state);
}

namespace sim {

void ResetRandom() {
  Random& r = State();
  std::lock_guard<std::mutex> lock(r.mu);
  r.state = 1;
  r.forced.clear();
  r.seeds = 0;
  r.last_seed = 0;
}

void ForceRandomNumbers(const std::vector<int>& numbers) {
  Random& r = State();
  std::lock_guard<std::mutex> lock(r.mu);
  r.forced.assign(numbers.begin(), numbers.end());
}

int FirstRandomAfterSeed(uint32_t seed) { return Step(&seed); }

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
}  // namespace plat
