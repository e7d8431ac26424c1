// A fake popup manager over the simulated windows, for the tests and the
// native benchmarks: the popup manager's window on a thread of its own, which
// records (or hands to a hook) every frame it receives and sends frames to
// stub windows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "channel/channel.h"
#include "ipc/ipc_message.h"
#include "ipc/transport.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "support/frame.h"
#include "support/loop_thread.h"
#include "support/wait.h"

namespace testsupport {

namespace plat = PopMgr::plat;

// The popup manager's window on a thread of its own. Frames sent to it are
// recorded; SendToStub delivers a frame to a stub window and returns once the
// stub's window procedure has handled it.
class FakePopMgr {
 public:
  // With `onFrame`, each frame goes to it on the window's thread instead of
  // being kept (Frames() stays empty).
  explicit FakePopMgr(std::function<void(const Frame&)> onFrame = nullptr)
      : m_onFrame(std::move(onFrame)),
        m_loop([this] { Open(); }, [this] { CloseWindow(); }, "the fake popup manager") {}
  ~FakePopMgr() { Stop(); }

  // Ends the window's thread; a frame its procedure was handling is recorded
  // by then. Frames() stays readable.
  void Stop() { m_loop.Stop(); }

  plat::WindowHandle Window() const { return m_window; }

  std::vector<Frame> Frames() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
  }
  // Waits until at least n frames have arrived.
  bool WaitForFrames(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, limit, [&] { return m_frames.size() >= n; });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frames.clear();
  }

  // Sends a frame to the window of class and title prefix + stubName.
  bool SendToStub(const std::u16string& stubName, const IPC::Message& frame) {
    const std::u16string cls = std::u16string(PopMgr::kStubWindowPrefix) + stubName;
    plat::WindowHandle target = plat::FindTopLevelWindow(cls, cls);
    if (!target) return false;
    plat::CopyData block;
    block.marker = IPC::kFrameMarker;
    block.data = frame.data();
    block.size = static_cast<uint32_t>(frame.size());
    return plat::SendCopyData(target, m_window, block, 5000);
  }

 private:
  static intptr_t Proc(plat::WindowHandle window, uint32_t message, uintptr_t wparam,
                       intptr_t lparam) {
    if (message != plat::kWmCopyData) return 0;
    // Found through its thread, not its window's data: a kill while this runs
    // (VanishWindow) ends the window, and the frame then counts as received,
    // as its send succeeds.
    FakePopMgr* self = t_self;
    plat::CopyData block;
    if (!self || !plat::CopyDataOf(lparam, &block) || block.marker != IPC::kFrameMarker) return 0;
    const IPC::Message view(block.data, block.size);
    if (!view.has_header()) return 0;
    if (self->m_onFrame) {
      self->m_onFrame(DecodeFrame(view));
      return 1;
    }
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_frames.push_back(DecodeFrame(view));
    self->m_cv.notify_all();
    return 1;
  }

  // On the loop thread.
  void Open() {
    t_self = this;
    const std::u16string cls(PopMgr::kPopMgrWindowClass);
    m_registered = plat::RegisterWindowClass(cls, &FakePopMgr::Proc);
    if (m_registered) m_window = plat::CreateHiddenWindow(cls, cls);
  }
  void CloseWindow() {
    if (m_window) plat::DestroyWindow(m_window);
    if (m_registered) plat::UnregisterWindowClass(std::u16string(PopMgr::kPopMgrWindowClass));
  }

  static inline thread_local FakePopMgr* t_self = nullptr;

  const std::function<void(const Frame&)> m_onFrame;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<Frame> m_frames;
  // Set by Open before the constructor returns.
  bool m_registered = false;
  plat::WindowHandle m_window;
  LoopThread m_loop;  // last: its thread starts once the rest is there
};

}  // namespace testsupport
