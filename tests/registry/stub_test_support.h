// Test support over the simulated windows: a fake popup manager that records
// every frame it receives and sends frames to stub windows, a host client that
// records its callbacks, a thread that runs the stub side of the channel, and
// access to the module's log file.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PopMgr/IPopMgr.h"
#include "channel/channel.h"
#include "channel/channel_timings.h"
#include "ipc/ipc_message.h"
#include "ipc/transport.h"
#include "logging/smart_log.h"
#include "platform/codepage.h"
#include "platform/sim/sim_fs.h"
#include "platform/thread.h"
#include "platform/window.h"

namespace testsupport {

using namespace std::chrono_literals;

// Waits (bounded) until `done` holds; true when it did.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Short channel timings for channels created while the object lives.
struct ShortTimings {
  ShortTimings() { PopMgr::SetChannelTimingsForTesting({2000, 20, 2000}); }
  ~ShortTimings() { PopMgr::ResetChannelTimingsForTesting(); }
};

// One received frame, split into its items.
struct Frame {
  int32_t route = 0;
  uint32_t type = 0;
  std::u16string stub;
  std::string bytes;
};

// Builds a frame of (route, type) with the two items the protocol uses.
inline IPC::Message MakeFrame(int32_t route, uint32_t type, const std::u16string& stub,
                              const std::string& bytes, bool withBytes = true) {
  IPC::Message frame(route, type, IPC::kFramePriority);
  EXPECT_TRUE(frame.AppendWideString(stub));
  if (withBytes) {
    EXPECT_TRUE(frame.AppendString(bytes));
  }
  return frame;
}

// The popup manager's window on a thread of its own. Frames sent to it are
// recorded; SendToStub delivers a frame to a stub window and returns once the
// stub's window procedure has handled it.
class FakePopMgr {
 public:
  FakePopMgr() {
    m_thread = std::thread([this] { Main(); });
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_ready; });
  }
  ~FakePopMgr() {
    plat::PostQuitToThread(m_threadId);
    m_thread.join();
  }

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
    auto* self = reinterpret_cast<FakePopMgr*>(plat::GetWindowUserData(window));
    plat::CopyData block;
    if (!self || !plat::CopyDataOf(lparam, &block) || block.marker != IPC::kFrameMarker) return 0;
    const IPC::Message view(block.data, block.size);
    if (!view.has_header()) return 0;
    Frame frame;
    frame.route = view.routing_id();
    frame.type = view.type();
    IPC::PayloadReader reader(view);
    // A missing item stays empty; the tests compare what arrived.
    (void)reader.NextWideString(&frame.stub);
    (void)reader.NextString(&frame.bytes);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_frames.push_back(frame);
    self->m_cv.notify_all();
    return 1;
  }

  void Main() {
    const std::u16string cls(PopMgr::kPopMgrWindowClass);
    plat::EnsureMessageQueue();
    const bool registered = plat::RegisterWindowClass(cls, &FakePopMgr::Proc);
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
    if (window) plat::DestroyWindow(window);
    if (registered) plat::UnregisterWindowClass(cls);
  }

  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_ready = false;
  uint32_t m_threadId = 0;
  plat::WindowHandle m_window;
  std::vector<Frame> m_frames;
};

// A host client that reports a settable id and age stage and records its
// callbacks. OnEventHook runs inside OnEvent, on the working thread.
class TestClient : public IPopMgrClient {
 public:
  struct Call {
    bool isEvent = false;  // OnEvent, else OnEventData
    int event = 0;
    std::string data;
    uint32_t thread = 0;
  };

  TestClient(std::u16string id, std::u16string ageStage)
      : m_id(std::move(id)), m_ageStage(std::move(ageStage)) {}
  virtual ~TestClient() = default;

  void* POPMGR_THISCALL DestructorSlot(unsigned int) override { return nullptr; }
  int POPMGR_THISCALL GetId(PopMgrWChar* buffer, int capacity) override {
    return Write(Id(), buffer, capacity);
  }
  int POPMGR_THISCALL GetAgeStage(PopMgrWChar* buffer, int capacity) override {
    return Write(AgeStage(), buffer, capacity);
  }
  int POPMGR_THISCALL OnEventData(const char* data, int length) override {
    Record(Call{false, 0, std::string(data, static_cast<size_t>(length)), plat::CurrentThreadId()});
    return 0;
  }
  int POPMGR_THISCALL OnEvent(int event) override {
    Record(Call{true, event, std::string(), plat::CurrentThreadId()});
    if (OnEventHook) OnEventHook(event);
    return 0;
  }

  void SetAgeStage(std::u16string ageStage) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ageStage = std::move(ageStage);
  }
  std::u16string Id() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_id;
  }
  std::u16string AgeStage() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ageStage;
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  size_t CallCount() { return Calls().size(); }

  std::function<void(int)> OnEventHook;

 private:
  static int Write(const std::u16string& text, PopMgrWChar* buffer, int capacity) {
    if (capacity <= 0) return 0;
    const size_t n = std::min(text.size(), static_cast<size_t>(capacity - 1));
    for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<PopMgrWChar>(text[i]);
    buffer[n] = 0;
    return static_cast<int>(n);
  }
  void Record(const Call& call) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(call);
  }

  std::mutex m_mutex;
  std::u16string m_id;
  std::u16string m_ageStage;
  std::vector<Call> m_calls;
};

// Runs the stub side of the channel as the working thread does: adds the
// listener, brings the channel up under the stub name, pumps, and closes and
// deletes the channel when stopped.
class ChannelThread {
 public:
  ChannelThread(PopMgr::IChannelListener* listener, std::u16string stubName) {
    m_thread = std::thread([this, listener, stubName] {
      plat::EnsureMessageQueue();
      PopMgr::CChannel* channel = PopMgr::CChannel::Instance();
      channel->AddListener(listener);
      channel->Init(false, stubName);
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_threadId = plat::CurrentThreadId();
        m_ready = true;
      }
      m_cv.notify_all();
      plat::ThreadMessage message;
      while (plat::GetThreadMessage(&message) > 0) plat::DispatchThreadMessage(message);
      channel->Close();
      PopMgr::CChannel::DestroyInstance();
    });
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_ready; });
  }
  ~ChannelThread() {
    plat::PostQuitToThread(m_threadId);
    m_thread.join();
  }
  uint32_t ThreadId() const { return m_threadId; }

 private:
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_ready = false;
  uint32_t m_threadId = 0;
};

// The module's log in the simulated file system: logging switched on with
// the marker of a host without product, writing to one file per test.
class TestLog {
 public:
  static constexpr const char16_t* kPath = u"C:\\Users\\tester\\AppData\\Roaming\\Log\\t.log";

  // Call after sim::ResetFileSystem.
  static void Enable() {
    plat::sim::AddFile(
        u"C:\\Users\\tester\\AppData\\Roaming\\S-9DAD19F1-152D-4144-AEE5-2B4B4259C8BF\\Log\\"
        u"PopMgr.log.on");
    g_SmartLogger.Init();
    g_SmartLogger.SetLogFile(kPath);
  }
  // The text of a log file, decoded from code page 936.
  static std::u16string Text(const std::u16string& path = kPath) {
    std::string bytes;
    if (!plat::sim::ReadFile(path, &bytes)) return std::u16string();
    return plat::MultiByteToWide(plat::kCodePageGbk, bytes);
  }
  // Number of lines whose message (after the time stamp) is exactly `line`.
  static int CountLines(const std::u16string& line, const std::u16string& path = kPath) {
    const std::u16string text = Text(path);
    int count = 0;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find(u'\n', start);
      if (end == std::u16string::npos) end = text.size();
      std::u16string one = text.substr(start, end - start);
      if (!one.empty() && one.back() == u'\r') one.pop_back();
      // "YYYY-MM-DD hh:mm:ss " is 20 characters.
      if (one.size() >= 20 && one.compare(20, std::u16string::npos, line) == 0) ++count;
      start = end + 1;
    }
    return count;
  }
  static bool Contains(const std::u16string& part, const std::u16string& path = kPath) {
    return Text(path).find(part) != std::u16string::npos;
  }
};

}  // namespace testsupport
