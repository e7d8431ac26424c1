// Helpers for the channel tests: threads that own windows and pump their
// messages, channel endpoints on such threads, and listeners that record.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "ipc/ipc_message.h"
#include "ipc/pickle.h"
#include "platform/sim/sim_clock.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "support/frame.h"
#include "support/loop_thread.h"
#include "support/test_clock.h"
#include "support/wait.h"

namespace channel_test {

namespace plat = PopMgr::plat;
using Clock = std::chrono::steady_clock;

inline std::u16string StubClass(const std::u16string& name) {
  return std::u16string(PopMgr::kStubWindowPrefix) + name;
}
inline const std::u16string& PopMgrClass() {
  static const std::u16string name(PopMgr::kPopMgrWindowClass);
  return name;
}

// How often needle occurs in haystack, without overlaps.
inline size_t Occurrences(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size()))
    ++n;
  return n;
}

using testsupport::TestClock;
using testsupport::WaitUntil;

// Waits until the threads on the test clock are parked in `n` timed waits.
inline bool WaitForWaitsAhead(size_t n = 1) {
  return WaitUntil([n] { return plat::sim::WaitsAhead() == n; });
}

using testsupport::LoopThread;

// What a listener saw of one frame.
using Received = testsupport::Frame;

class RecordingListener : public PopMgr::IChannelListener {
 public:
  explicit RecordingListener(int route) : m_route(route) {}

  void OnChannelMessage(const IPC::Message& frame) override {
    const Received r = testsupport::DecodeFrame(frame);
    std::function<void(const Received&)> hook;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_frames.push_back(r);
      hook = m_hook;
    }
    if (hook) hook(r);
  }
  int GetRouteId() override { return m_route; }

  // Runs on the receiving thread after each frame is recorded.
  void SetHook(std::function<void(const Received&)> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hook = std::move(hook);
  }
  std::vector<Received> Frames() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
  }
  std::vector<std::string> Bodies() const {
    std::vector<std::string> out;
    for (const Received& r : Frames()) out.push_back(r.bytes);
    return out;
  }
  size_t Count() const { return Frames().size(); }
  bool WaitForCount(size_t n, int timeoutMs = 10000) const {
    return WaitUntil([&] { return Count() >= n; }, std::chrono::milliseconds(timeoutMs));
  }

 private:
  const int m_route;
  mutable std::mutex m_mutex;
  std::vector<Received> m_frames;
  std::function<void(const Received&)> m_hook;
};

// A CChannel brought up on its own message-loop thread and closed there.
class Endpoint {
 public:
  Endpoint(bool popMgrRole, const std::u16string& stubName,
           std::vector<PopMgr::IChannelListener*> listeners = {})
      : m_class(popMgrRole ? PopMgrClass() : StubClass(stubName)) {
    m_loop = std::make_unique<LoopThread>(
        [this, popMgrRole, stubName, listeners] {
          for (auto* l : listeners) m_channel.AddListener(l);
          m_channel.Init(popMgrRole, stubName);
          m_window = plat::FindTopLevelWindow(m_class, m_class);
        },
        [this] {
          m_closing = true;
          m_channel.Close();
        });
  }
  ~Endpoint() { Stop(); }

  void Stop() {
    if (m_loop) m_loop->Stop();
  }
  // Waits until the loop thread has begun its Close (Stop on another thread).
  bool WaitClosing() {
    return WaitUntil([&] { return m_closing.load(); });
  }
  PopMgr::CChannel& Channel() { return m_channel; }
  plat::WindowHandle Window() const { return m_window; }
  uint32_t ThreadId() const { return m_loop->ThreadId(); }

 private:
  const std::u16string m_class;
  PopMgr::CChannel m_channel;
  plat::WindowHandle m_window;
  std::atomic<bool> m_closing{false};
  std::unique_ptr<LoopThread> m_loop;
};

using testsupport::MakeFrame;

// Runs `close` on another thread and steps `clock` from wait to wait until it
// returns; `tookMs` gets the clock time from the send thread's first wait
// after the quit. Call it with the send thread parked in a wait that the quit
// cuts short (the pause after a failed send), so that the clock moves only
// once the quit was seen. False when the close did not end.
inline bool CloseOnTestClock(testsupport::TestClock& clock, const std::function<void()>& close,
                             uint32_t* tookMs) {
  const uint64_t begun = plat::sim::WaitsBegun();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    close();
    closed = true;
  });
  // On the still clock, no new wait begins before the quit wakes the thread.
  WaitUntil([&] { return closed || plat::sim::WaitsBegun() > begun; });
  const uint32_t start = clock.Now();
  const bool ended = clock.RunUntil([&] { return closed.load(); }, 600000);
  // A close that does not end on the test clock (a drain that never waits)
  // ends on the real one, so that the test fails instead of hanging.
  if (!ended) plat::sim::UseRealTickCount();
  testsupport::Join(closer, "the close on the test clock");
  *tookMs = clock.Now() - start;
  return ended;
}

}  // namespace channel_test
