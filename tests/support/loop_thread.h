// A thread that owns windows and pumps their messages, over the simulated
// windows: the one message-loop thread of the native tests.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "platform/sim/sim_clock.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "support/wait.h"

namespace testsupport {

// Runs `setup`, pumps window messages until WM_QUIT, then runs `teardown`,
// all on its own thread. The constructor returns once `setup` has run; `what`
// names the thread in the lines of a start or an end that hangs.
class LoopThread {
 public:
  LoopThread(std::function<void()> setup, std::function<void()> teardown,
             std::string what = "a message-loop thread")
      : m_what(std::move(what)), m_teardown(std::move(teardown)) {
    std::promise<uint32_t> started;
    std::future<uint32_t> id = started.get_future();
    m_thread = std::thread([this, setup = std::move(setup), &started] {
      PopMgr::plat::EnsureMessageQueue();
      if (setup) setup();
      started.set_value(PopMgr::plat::CurrentThreadId());
      PopMgr::plat::ThreadMessage message;
      while (PopMgr::plat::GetThreadMessage(&message) > 0)
        PopMgr::plat::DispatchThreadMessage(message);
      if (m_teardown) m_teardown();
    });
    const std::string start = m_what + "'s start";
    EndsWithin(start.c_str(), [&] { m_threadId = id.get(); });
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  ~LoopThread() { Stop(); }

  // Posts WM_QUIT and joins. A failed test may leave the thread parked in a
  // timed wait on the still test clock (a hung send): late in the bound the
  // clock is let go, so that such waits run out as they would in real time.
  void Stop() {
    if (!m_thread.joinable()) return;
    PopMgr::plat::PostQuitToThread(m_threadId);
    const std::string end = m_what + "'s end (its teardown)";
    EndsWithin(
        end.c_str(), [&] { m_thread.join(); }, kBlockingLimit,
        [] { PopMgr::plat::sim::UseRealTickCount(); });
  }
  uint32_t ThreadId() const { return m_threadId; }

 private:
  const std::string m_what;
  std::function<void()> m_teardown;
  std::thread m_thread;
  uint32_t m_threadId = 0;
};

}  // namespace testsupport
