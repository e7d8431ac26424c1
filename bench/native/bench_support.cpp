/*
 * Turns raw counter ticks into nanosecond percentiles for the benchmark counters. Report merges
 * the per-thread vectors, then Percentile picks a rank, subtracts the timer's own cost and scales
 * by the tick length. Both calibrations are function-local statics, computed on first use and then
 * reused.
 */
#include "bench_support.h"

#include <chrono>
#include <thread>

#include "support/test_client.h"

using namespace PopMgr;

namespace bench {

double NsPerTick() {
  static const double value = [] {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point c0 = Clock::now();
    const uint64_t t0 = TicksBefore();
    // The first caller pays this 50 ms wait; a longer interval makes the reads at its ends weigh
    // less.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Clock::time_point c1 = Clock::now();
    const uint64_t t1 = TicksAfter();
    const double ns = std::chrono::duration<double, std::nano>(c1 - c0).count();
    return ns / static_cast<double>(t1 - t0);
  }();
  return value;
}

uint64_t TimerOverheadTicks() {
  static const uint64_t value = [] {
    std::vector<uint64_t> samples;
    samples.reserve(20001);
    for (int i = 0; i < 20001; ++i) {
      const uint64_t t0 = TicksBefore();
      const uint64_t t1 = TicksAfter();
      samples.push_back(t1 - t0);
    }
    // With 20001 samples, index 10000 has 10000 on either side, so it is the exact median without
    // a full sort.
    std::nth_element(samples.begin(), samples.begin() + 10000, samples.end());
    return samples[10000];
  }();
  return value;
}

void SampleSet::Prepare(int threads, size_t perThread) {
  m_samples.assign(static_cast<size_t>(threads), {});
  for (auto& v : m_samples) v.reserve(perThread);
}

double SampleSet::Percentile(std::vector<uint64_t>& all, double p) {
  if (all.empty()) return 0;
  // Rounds to the nearest rank: 1000 samples at p = 99 give 989.51, so index 989.
  size_t k = static_cast<size_t>(p / 100.0 * static_cast<double>(all.size() - 1) + 0.5);
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
  const uint64_t overhead = TimerOverheadTicks();
  // Ticks are unsigned, so a sample below the overhead becomes 0 instead of wrapping to a huge
  // value.
  const uint64_t ticks = all[k] > overhead ? all[k] - overhead : 0;
  return static_cast<double>(ticks) * NsPerTick();
}

void SampleSet::Report(benchmark::State& state, const std::string& prefix) const {
  std::vector<uint64_t> all;
  for (const auto& v : m_samples) all.insert(all.end(), v.begin(), v.end());
  state.counters[prefix + "samples"] = static_cast<double>(all.size());
  state.counters[prefix + "p50_ns"] = Percentile(all, 50);
  state.counters[prefix + "p99_ns"] = Percentile(all, 99);
}

int BenchClient::GetId(PopMgrWChar* buffer, int capacity) {
  return testsupport::CopyText(m_id, buffer, capacity);
}

int BenchClient::GetAgeStage(PopMgrWChar* buffer, int capacity) {
  return testsupport::CopyText(u"stage1", buffer, capacity);
}

}  // namespace bench
