#include "bench_support.h"

#include <cstring>

using namespace PopMgr;

namespace bench {

double NsPerTick() {
  static const double value = [] {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point c0 = Clock::now();
    const uint64_t t0 = TicksBefore();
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
  size_t k = static_cast<size_t>(p / 100.0 * static_cast<double>(all.size() - 1) + 0.5);
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
  const uint64_t overhead = TimerOverheadTicks();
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

namespace {
int WriteText(const std::u16string& text, PopMgrWChar* buffer, int capacity) {
  if (capacity <= 0) return 0;
  const size_t n = std::min(text.size(), static_cast<size_t>(capacity - 1));
  std::memcpy(buffer, text.data(), n * sizeof(char16_t));
  buffer[n] = 0;
  return static_cast<int>(n);
}
}  // namespace

int BenchClient::GetId(PopMgrWChar* buffer, int capacity) {
  return WriteText(m_id, buffer, capacity);
}

int BenchClient::GetAgeStage(PopMgrWChar* buffer, int capacity) {
  return WriteText(u"stage1", buffer, capacity);
}

SimPopMgr::SimPopMgr() {
  m_thread = std::thread([this] { Main(); });
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cv.wait(lock, [this] { return m_ready; });
}

SimPopMgr::~SimPopMgr() {
  plat::PostQuitToThread(m_threadId);
  m_thread.join();
}

void SimPopMgr::Vanish() {
  if (m_window) plat::sim::VanishWindow(m_window);
}

intptr_t SimPopMgr::Proc(plat::WindowHandle window, uint32_t message, uintptr_t, intptr_t lparam) {
  if (message != plat::kWmCopyData) return 0;
  auto* self = reinterpret_cast<SimPopMgr*>(plat::GetWindowUserData(window));
  plat::CopyData block;
  if (!self || !plat::CopyDataOf(lparam, &block) || block.marker != IPC::kFrameMarker) return 0;
  self->m_frames.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

void SimPopMgr::Main() {
  const std::u16string cls(PopMgr::kPopMgrWindowClass);
  plat::EnsureMessageQueue();
  const bool registered = plat::RegisterWindowClass(cls, &SimPopMgr::Proc);
  plat::WindowHandle window =
      registered ? plat::CreateHiddenWindow(cls, cls) : plat::WindowHandle{};
  if (window) plat::SetWindowUserData(window, reinterpret_cast<uintptr_t>(this));
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_window = window;
    m_threadId = plat::CurrentThreadId();
    m_ready = true;
  }
  m_cv.notify_all();
  plat::ThreadMessage message;
  while (plat::GetThreadMessage(&message) > 0) plat::DispatchThreadMessage(message);
  if (window && plat::IsWindow(window)) plat::DestroyWindow(window);
  if (registered) plat::UnregisterWindowClass(cls);
}

}  // namespace bench
