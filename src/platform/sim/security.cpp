/*
 * Answers elevation queries and makes GUIDs from one scripted State, which the sim functions set
 * and read back. CreateGuid hands out queued GUIDs first and builds the rest from a counter, so
 * that a run gives the same values each time.
 */
#include "platform/security.h"

#include <deque>

#include "platform/sim/facility.h"
#include "platform/sim/sim_security.h"
#include "text/bytes.h"

namespace PopMgr::plat {
namespace {

struct State {
  bool known = true;
  bool elevated = true;
  bool guidWorks = true;
  std::deque<std::array<uint8_t, 16>> queued;
  uint32_t counter = 0;
  int elevationQueries = 0;
  int guids = 0;
};

using Sim = sim::Facility<State>;

}  // namespace

TokenElevationResult QueryProcessElevation() {
  return Sim::With([](State& s) {
    ++s.elevationQueries;
    TokenElevationResult r;
    r.known = s.known;
    // An unknown elevation is reported as not elevated, whatever the script holds.
    r.elevated = s.known && s.elevated;
    return r;
  });
}

bool CreateGuid(std::array<uint8_t, 16>* guid) {
  return Sim::With([&](State& s) {
    // A failed call leaves the queue, the counter and the success count as they were.
    if (!s.guidWorks || !guid) return false;
    if (!s.queued.empty()) {
      *guid = s.queued.front();
      s.queued.pop_front();
    } else {
      // The count replaces the first four bytes of the pattern and makes each GUID differ; bytes 4
      // to 15 stay A4 to AF. Queued GUIDs do not advance it.
      uint32_t n = ++s.counter;
      for (size_t i = 0; i < guid->size(); ++i) (*guid)[i] = static_cast<uint8_t>(0xA0 + i);
      PopMgr::StoreLe32(guid->data(), n);
    }
    ++s.guids;
    return true;
  });
}

namespace sim {

void ResetSecurity() { Sim::Reset(); }

void SetProcessElevation(bool known, bool elevated) {
  Sim::With([&](State& s) {
    s.known = known;
    s.elevated = elevated;
  });
}

void SetGuidCreation(bool works) {
  Sim::With([&](State& s) { s.guidWorks = works; });
}

void QueueGuids(const std::vector<std::array<uint8_t, 16>>& guids) {
  Sim::With([&](State& s) {
    for (const auto& g : guids) s.queued.push_back(g);
  });
}

int ElevationQueryCount() {
  return Sim::With([](State& s) { return s.elevationQueries; });
}

int GuidCreateCount() {
  return Sim::With([](State& s) { return s.guids; });
}

}  // namespace sim
}  // namespace PopMgr::plat
