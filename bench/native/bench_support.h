// Shared pieces of the native benchmarks: a cycle-counter timer for single
// calls, per-thread sample sets merged into percentiles and a host client. The
// popup manager is the tests' fake one (support/fake_popmgr.h).
#pragma once

#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "PopMgr/IPopMgr.h"

namespace bench {

// Time-stamp counter reads, ordered against the code they surround.
inline uint64_t TicksBefore() {
  _mm_lfence();
  return __rdtsc();
}
inline uint64_t TicksAfter() {
  unsigned int aux;
  const uint64_t t = __rdtscp(&aux);
  _mm_lfence();
  return t;
}

// Nanoseconds per counter tick, measured once against the steady clock.
double NsPerTick();
// Median cost of an empty timed region, in ticks; subtracted from samples.
uint64_t TimerOverheadTicks();

// One run's per-call samples, one vector per benchmark thread. Each thread
// writes only its own vector; thread 0 reads them all after the loop (the
// benchmark library joins the threads' loops before it returns).
class SampleSet {
 public:
  void Prepare(int threads, size_t perThread);
  void Add(int thread, uint64_t ticks) { m_samples[static_cast<size_t>(thread)].push_back(ticks); }
  // Counters <prefix>p50_ns and <prefix>p99_ns over every thread's samples,
  // and <prefix>samples.
  void Report(benchmark::State& state, const std::string& prefix = std::string()) const;
  // Percentile (0..100) in nanoseconds, less the timer's own cost.
  static double Percentile(std::vector<uint64_t>& all, double p);

 private:
  std::vector<std::vector<uint64_t>> m_samples;
};

// A host client with a fixed id and age stage.
class BenchClient : public IPopMgrClient {
 public:
  explicit BenchClient(std::u16string id) : m_id(std::move(id)) {}
  virtual ~BenchClient() = default;
  void* POPMGR_THISCALL DestructorSlot(unsigned int) override { return nullptr; }
  int POPMGR_THISCALL GetId(PopMgrWChar* buffer, int capacity) override;
  int POPMGR_THISCALL GetAgeStage(PopMgrWChar* buffer, int capacity) override;
  int POPMGR_THISCALL OnEventData(const char*, int) override { return 0; }
  int POPMGR_THISCALL OnEvent(int) override { return 0; }

 private:
  std::u16string m_id;
};

}  // namespace bench
