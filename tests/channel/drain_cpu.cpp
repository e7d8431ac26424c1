// Measures the drain of a stub channel whose popup manager's window exists but
// refuses every frame, with the production timings: processor time over the
// drain (all threads of the process), sends tried and failure lines written.
// A measurement, not a test: prints one line and exits 0.
#include <time.h>

#include <cstdio>
#include <memory>
#include <string>

#include "channel/channel.h"
#include "channel/channel_timings.h"
#include "channel_test_util.h"
#include "logging/smart_log.h"
#include "platform/sim/sim_fs.h"
#include "platform/sim/sim_window.h"

using namespace PopMgr;

namespace {

constexpr char16_t kLogPath[] = u"C:\\Logs\\drain_cpu.log";

double ProcessCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

}  // namespace

int main() {
  using namespace channel_test;
  plat::sim::ResetFileSystem();
  g_SmartLogger.SetLogFile(kLogPath);
  g_bLogOn.store(1);

  const PopMgr::ChannelTimings& t = PopMgr::kChannelTimings;
  Endpoint peer(true, u"");
  auto stub = std::make_unique<Endpoint>(false, u"drain");
  plat::sim::SetWindowBehaviour(peer.Window(), plat::sim::WindowBehaviour::kRefuse);
  for (int i = 0; i < 20; ++i) stub->Channel().PostFrame(MakeFrame(0, 3, u"drain", "refused"));
  WaitUntil([&] { return plat::sim::CopyDataSends(peer.Window()) >= 1; });

  const std::string failure = "SendMessageTimeout failed, route=ROUTING_CONFIG_CENTER, msg type=3";
  std::string log;
  plat::sim::ReadFile(kLogPath, &log);
  const size_t linesBefore = Occurrences(log, failure);
  const uint64_t sendsBefore = plat::sim::CopyDataSends(peer.Window());
  const double cpuBefore = ProcessCpuMs();
  const auto start = Clock::now();
  stub.reset();  // Close: the drain runs to its limit
  const double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const double cpuMs = ProcessCpuMs() - cpuBefore;
  const uint64_t sends = plat::sim::CopyDataSends(peer.Window()) - sendsBefore;

  plat::sim::ReadFile(kLogPath, &log);
  const size_t lines = Occurrences(log, failure) - linesBefore;
  std::printf(
      "drain to a refusing popup manager (look %u ms, drain limit %u ms): %.0f ms, processor "
      "%.1f ms = %.2f %% of one core; %llu sends and %zu failure lines during the drain (%.2f per "
      "try)\n",
      t.lookIntervalMs, t.drainLimitMs, wallMs, cpuMs, 100.0 * cpuMs / wallMs,
      static_cast<unsigned long long>(sends), lines,
      sends ? static_cast<double>(lines) / static_cast<double>(sends) : 0.0);
  g_bLogOn.store(0);
  return 0;
}
