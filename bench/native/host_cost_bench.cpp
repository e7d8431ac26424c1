// Host-side cost of PostEvent through the stub's public interface (client
// lookup, serialisation, frame, queue copy), timed call by call on 1, 4 and
// 16 host threads, against the bare queue append (lock, push of a ready
// frame, unlock) and against the bare work (the same serialisation, frame,
// copy and append without the stub) on as many threads. The popup manager
// answers, is absent (the queue only grows) or hangs (the send thread waits
// in its send the whole time). Queue length is measured on the channel.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include "bench_support.h"
#include "channel/channel_timings.h"
#include "common/pb/popinteract.pb.h"
#include "ipc/ipc_message.h"
#include "platform/sim/sim_window.h"
#include "stub/popmgr_stub.h"
#include "support/fake_popmgr.h"

namespace {

using bench::BenchClient;
using bench::SampleSet;
using testsupport::FakePopMgr;
namespace sim = PopMgr::plat::sim;

enum PeerKind { kAnswering = 0, kAbsent = 1, kHung = 2 };
constexpr unsigned long kEventNumber = 42;  // one size for every frame

const PopMgrWChar* W(const char16_t* text) { return reinterpret_cast<const PopMgrWChar*>(text); }

struct StubRun {
  std::atomic<uint64_t> delivered{0};
  std::unique_ptr<FakePopMgr> popMgr;  // counts into `delivered`, keeps nothing
  PopMgr::IPopMgr* stub = nullptr;
  BenchClient client{u"bench.client"};
};

StubRun* g_run = nullptr;
SampleSet g_samples;

bool StartStub() {
  g_run->stub = GetPopMgr();
  return g_run->stub && g_run->stub->InitStub(W(u"bench")) == 1 &&
         g_run->stub->RegisterClient(&g_run->client, W(u"bench.group"), 5, 60, W(u"bench.exe"),
                                     W(u"--cmd"), 1) == 1;
}

// Argument: the popup manager (PeerKind).
void BM_PostEvent(benchmark::State& state) {
  const int thread = state.thread_index();
  if (thread == 0) {
    const auto peer = static_cast<PeerKind>(state.range(0));
    // A hung send lasts 1000 ms instead of 5000 ms, so that the shutdown does
    // not wait long for the send in flight; the host side does not see it.
    PopMgr::SetChannelTimingsForTest({1000, 200, 10000});
    g_run = new StubRun;
    if (peer != kAbsent) {
      StubRun* run = g_run;
      run->popMgr = std::make_unique<FakePopMgr>([run](const testsupport::Frame&) {
        run->delivered.fetch_add(1, std::memory_order_relaxed);
      });
    }
    // Every later send waits its whole time-out and fails.
    if (peer == kHung)
      sim::SetWindowBehaviour(g_run->popMgr->Window(), sim::WindowBehaviour::kHang);
    if (!StartStub()) {
      // The other threads are about to post through it: no run without it.
      std::fprintf(stderr, "native_bench: the stub could not be set up\n");
      std::exit(2);
    }
    g_samples.Prepare(state.threads(), static_cast<size_t>(state.max_iterations));
  }
  int failures = 0;
  for (auto _ : state) {
    const uint64_t t0 = bench::TicksBefore();
    const int queued = g_run->stub->PostEvent(&g_run->client, kEventNumber);
    const uint64_t t1 = bench::TicksAfter();
    failures += queued != 1;
    g_samples.Add(thread, t1 - t0);
  }
  if (failures) state.SkipWithError("PostEvent refused a frame");
  if (thread == 0) {
    g_samples.Report(state);
    if (g_run->popMgr) {
      state.counters["delivered"] = static_cast<double>(g_run->delivered.load());
      // Gone first, as the end of its process would, so that the shutdown
      // does not drain the backlog.
      sim::VanishWindow(g_run->popMgr->Window());
    }
    g_run->stub->UninitStub();
    delete g_run;
    g_run = nullptr;
  }
}

// The bare append: frames made beforehand, one lock, one push, one unlock.
std::mutex g_bareLock;
std::deque<std::unique_ptr<IPC::Message>> g_bareQueue;
std::vector<std::vector<std::unique_ptr<IPC::Message>>> g_ready;

void BM_BareAppend(benchmark::State& state) {
  const int thread = state.thread_index();
  if (thread == 0) {
    IPC::Message frame(IPC::ROUTING_CONFIG_CENTER, IPC::MSG_TYPE_CLIENT_TO_POPMGR_EVENT,
                       IPC::kFramePriority);
    // Unchecked, as the registry appends.
    (void)frame.AppendWideString(u"bench");
    (void)frame.AppendString(std::string(28, 'x'));
    g_ready.clear();
    g_ready.resize(static_cast<size_t>(state.threads()));
    for (auto& frames : g_ready)
      for (int64_t i = 0; i < static_cast<int64_t>(state.max_iterations); ++i)
        frames.push_back(std::make_unique<IPC::Message>(frame));
    g_samples.Prepare(state.threads(), static_cast<size_t>(state.max_iterations));
  }
  size_t next = 0;
  for (auto _ : state) {
    std::unique_ptr<IPC::Message>& frame = g_ready[static_cast<size_t>(thread)][next++];
    const uint64_t t0 = bench::TicksBefore();
    {
      std::lock_guard<std::mutex> lock(g_bareLock);
      g_bareQueue.push_back(std::move(frame));
    }
    const uint64_t t1 = bench::TicksAfter();
    g_samples.Add(thread, t1 - t0);
  }
  if (thread == 0) {
    g_samples.Report(state);
    g_bareQueue.clear();
    g_ready.clear();
  }
}

// The work PostEvent cannot avoid, without the stub around it: the message
// serialised, the frame built, copied into a block of its own and appended.
struct BareFrame {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size;
};
std::mutex g_workLock;
std::deque<BareFrame> g_workQueue;

void BM_BareWork(benchmark::State& state) {
  const int thread = state.thread_index();
  if (thread == 0) g_samples.Prepare(state.threads(), static_cast<size_t>(state.max_iterations));
  const std::string groupId = "bench.group", id = "bench.client";
  const std::u16string stubName = u"bench";
  for (auto _ : state) {
    const uint64_t t0 = bench::TicksBefore();
    PopMgrPb::ClientToPopMgrEvent message;
    message.set_groupid(groupId);
    message.set_id(id);
    message.set_type(static_cast<int32_t>(kEventNumber));
    std::string bytes;
    message.SerializeToString(&bytes);
    IPC::Message frame(IPC::ROUTING_CONFIG_CENTER, IPC::MSG_TYPE_CLIENT_TO_POPMGR_EVENT,
                       IPC::kFramePriority);
    // Unchecked, as the registry appends.
    (void)frame.AppendWideString(stubName);
    (void)frame.AppendString(bytes);
    BareFrame copy{std::unique_ptr<uint8_t[]>(new uint8_t[frame.size()]), frame.size()};
    std::memcpy(copy.bytes.get(), frame.data(), frame.size());
    {
      std::lock_guard<std::mutex> lock(g_workLock);
      g_workQueue.push_back(std::move(copy));
    }
    const uint64_t t1 = bench::TicksAfter();
    g_samples.Add(thread, t1 - t0);
  }
  if (thread == 0) {
    g_samples.Report(state);
    g_workQueue.clear();
  }
}

// Queue length: the only part of PostEvent that touches the queue is the
// channel's PostFrame (copy and append). Two channels without a send thread,
// one with 100 000 frames queued, take the same frame in turn, so that both
// allocate from the same memory at the same time.
SampleSet g_shortQueue, g_longQueue;

void BM_QueueLength(benchmark::State& state) {
  PopMgr::CChannel shortQueue, longQueue;
  IPC::Message frame(IPC::ROUTING_CONFIG_CENTER, IPC::MSG_TYPE_CLIENT_TO_POPMGR_EVENT,
                     IPC::kFramePriority);
  // Unchecked, as the registry appends.
  (void)frame.AppendWideString(u"bench");
  (void)frame.AppendString(std::string(29, 'x'));
  // The time of a post is the figure, not its result.
  for (int64_t i = 0; i < state.range(0); ++i) (void)longQueue.PostFrame(frame);
  g_shortQueue.Prepare(1, static_cast<size_t>(state.max_iterations));
  g_longQueue.Prepare(1, static_cast<size_t>(state.max_iterations));
  bool toLong = false;
  for (auto _ : state) {
    PopMgr::CChannel& channel = toLong ? longQueue : shortQueue;
    const uint64_t t0 = bench::TicksBefore();
    (void)channel.PostFrame(frame);
    const uint64_t t1 = bench::TicksAfter();
    (toLong ? g_longQueue : g_shortQueue).Add(0, t1 - t0);
    toLong = !toLong;
  }
  g_shortQueue.Report(state, "short_");
  g_longQueue.Report(state, "long_");
}

constexpr int64_t kCalls = 20000;  // per thread
constexpr int64_t kLongQueue = 100000;

// Popup manager answering, absent (the queue only grows) and hung, 1/4/16
// threads; the bare work and the bare append on as many threads.
BENCHMARK(BM_PostEvent)
    ->Name("PostEvent/answering")
    ->Arg(kAnswering)
    ->Iterations(kCalls)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime();
BENCHMARK(BM_PostEvent)
    ->Name("PostEvent/absent")
    ->Arg(kAbsent)
    ->Iterations(kCalls)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime();
BENCHMARK(BM_PostEvent)
    ->Name("PostEvent/hung")
    ->Arg(kHung)
    ->Iterations(kCalls)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime();
BENCHMARK(BM_BareWork)
    ->Name("BareWork")
    ->Iterations(kCalls)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime();
BENCHMARK(BM_BareAppend)
    ->Name("BareAppend")
    ->Iterations(kCalls)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime();
// 20 000 calls to each queue.
BENCHMARK(BM_QueueLength)
    ->Name("QueueLength")
    ->Arg(kLongQueue)
    ->Iterations(2 * kCalls)
    ->UseRealTime();

}  // namespace
