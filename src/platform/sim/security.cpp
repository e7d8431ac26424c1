#include "platform/security.h"

#include <deque>
#include <mutex>

#include "platform/sim/sim_security.h"
#include "text/bytes.h"

namespace PopMgr::plat {
namespace {

struct Security {
  std::mutex mu;
  bool known = true;
  bool elevated = true;
  bool guid_works = true;
  std::deque<std::array<uint8_t, 16>> queued;
  uint32_t counter = 0;
  int elevation_queries = 0;
  int guids = 0;
  void Reset() {
    known = true;
    elevated = true;
    guid_works = true;
    queued.clear();
    counter = 0;
    elevation_queries = 0;
    guids = 0;
  }
};

Security& State() {
  static Security s;
  return s;
}

}  // namespace

TokenElevationResult QueryProcessElevation() {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  ++s.elevation_queries;
  TokenElevationResult r;
  r.known = s.known;
  r.elevated = s.known && s.elevated;
  return r;
}

bool CreateGuid(std::array<uint8_t, 16>* guid) {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.guid_works || !guid) return false;
  if (!s.queued.empty()) {
    *guid = s.queued.front();
    s.queued.pop_front();
  } else {
    uint32_t n = ++s.counter;
    for (size_t i = 0; i < guid->size(); ++i) (*guid)[i] = static_cast<uint8_t>(0xA0 + i);
    PopMgr::StoreLe32(guid->data(), n);
  }
  ++s.guids;
  return true;
}

namespace sim {

void ResetSecurity() {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.Reset();
}

void SetProcessElevation(bool known, bool elevated) {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.known = known;
  s.elevated = elevated;
}

void SetGuidCreation(bool works) {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  s.guid_works = works;
}

void QueueGuids(const std::vector<std::array<uint8_t, 16>>& guids) {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  for (const auto& g : guids) s.queued.push_back(g);
}

int ElevationQueryCount() {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.elevation_queries;
}

int GuidCreateCount() {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.guids;
}

}  // namespace sim
}  // namespace PopMgr::plat
