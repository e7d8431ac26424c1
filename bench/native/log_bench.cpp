// A log call with logging off against an empty function call that takes the
// same arguments. The log line is the one PostEvent writes.
#include <string>

#include "bench_support.h"
#include "logging/smart_log.h"

namespace {

// Not inlined and not analysed across the call, so the call stays.
__attribute__((noinline, noipa)) void EmptyCall(const std::u16string& key, unsigned long event) {}

// Eight calls per iteration, so that the loop's own cost does not decide.
#define POPMGR_EIGHT(x) x x x x x x x x

void BM_LogOff(benchmark::State& state) {
  g_bLogOn.store(0);
  const std::u16string key = u"bench.client";
  unsigned long event = 42;
  for (auto _ : state) {
    benchmark::DoNotOptimize(event);
    POPMGR_EIGHT(SmartLogW(u"post event to popmgr client=%s, event=%lu", key, event);)
  }
  state.SetItemsProcessed(state.iterations() * 8);
}

void BM_EmptyCall(benchmark::State& state) {
  const std::u16string key = u"bench.client";
  unsigned long event = 42;
  for (auto _ : state) {
    benchmark::DoNotOptimize(event);
    POPMGR_EIGHT(EmptyCall(key, event);)
  }
  state.SetItemsProcessed(state.iterations() * 8);
}

BENCHMARK(BM_LogOff)->Name("LogOff")->MinTime(0.1);
BENCHMARK(BM_EmptyCall)->Name("EmptyCall")->MinTime(0.1);

}  // namespace
