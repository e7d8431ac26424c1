// Simulated windows: classes, windows owned by the creating thread and one
// message queue per thread, all under one lock. A send from another thread is
// queued to the owner and handled inside the owner's GetThreadMessage; the
// sender waits for it with its time-out. A send from the owner itself calls the
// procedure directly, as on Windows.
#include "platform/window.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "platform/sim/facility.h"
#include "platform/sim/sim_window.h"
#include "platform/thread.h"

namespace PopMgr::plat {
namespace {

// One message sent from another thread, waiting for the owner.
struct PendingSend {
  WindowHandle target;
  uint32_t message = 0;
  uintptr_t wparam = 0;
  intptr_t lparam = 0;
  std::vector<uint8_t> bytes;  // the receiver's copy of a WM_COPYDATA block
  CopyData block;
  bool started = false;  // the owner took it
  bool done = false;     // the procedure returned
  bool failed = false;   // the target went away before it was handled
  intptr_t result = 0;
  std::condition_variable cv;
};

struct Queue {
  std::deque<std::shared_ptr<PendingSend>> sent;
  std::deque<ThreadMessage> posted;
  std::condition_variable cv;
};

struct WindowRecord {
  std::u16string className;
  std::u16string title;
  uint32_t owner = 0;
  uint32_t process = 0;
  uintptr_t userData = 0;
  bool alive = true;
  bool lowIntegrityAllowed = false;
  sim::WindowBehaviour behaviour = sim::WindowBehaviour::kNormal;
  uint64_t copyDataSends = 0;
};

struct ClassRecord {
  WindowProc proc = nullptr;
  int windows = 0;  // live windows of the class
};

struct State {
  std::map<std::u16string, ClassRecord> classes;
  std::map<uintptr_t, WindowRecord> windows;  // destroyed windows stay, not alive
  std::map<uint32_t, std::shared_ptr<Queue>> queues;
  uintptr_t nextHandle = 0x10010;
  uint64_t findCalls = 0;
  bool creationFails = false;
  bool threadPostsFail = false;
  std::map<uintptr_t, bool> signals;  // loop signal -> set
  uintptr_t nextSignal = 0x20010;
  // Windows, queues and signals belong to threads that may still run.
  void Reset() {
    creationFails = false;
    threadPostsFail = false;
  }
};

using Sim = sim::Facility<State>;

WindowRecord* LiveWindow(State& s, WindowHandle window) {
  auto it = s.windows.find(window.value);
  return it != s.windows.end() && it->second.alive ? &it->second : nullptr;
}

// Marks a window destroyed and fails the sends still queued to it. Under the lock.
void KillWindow(State& s, uintptr_t handle, WindowRecord& record) {
  if (!record.alive) return;
  record.alive = false;
  auto cls = s.classes.find(record.className);
  if (cls != s.classes.end()) --cls->second.windows;
  auto q = s.queues.find(record.owner);
  if (q == s.queues.end()) return;
  auto& sent = q->second->sent;
  for (auto it = sent.begin(); it != sent.end();) {
    if ((*it)->target.value == handle) {
      (*it)->failed = true;
      (*it)->cv.notify_all();
      it = sent.erase(it);
    } else {
      ++it;
    }
  }
}

void EndThread(uint32_t thread);

// Ends a thread's windows and queue when the thread ends, as Windows does.
struct ThreadGuard {
  uint32_t thread = 0;
  ~ThreadGuard() {
    if (thread) EndThread(thread);
  }
};
thread_local ThreadGuard t_guard;

void EndThread(uint32_t thread) {
  Sim::With([&](State& s) {
    for (auto& [handle, record] : s.windows)
      if (record.alive && record.owner == thread) KillWindow(s, handle, record);
    auto q = s.queues.find(thread);
    if (q == s.queues.end()) return;
    for (auto& pending : q->second->sent) {
      pending->failed = true;
      pending->cv.notify_all();
    }
    s.queues.erase(q);
  });
}

// The calling thread's queue, made on first use. Under the lock.
std::shared_ptr<Queue> OwnQueue(State& s) {
  const uint32_t self = CurrentThreadId();
  auto& q = s.queues[self];
  if (!q) {
    q = std::make_shared<Queue>();
    t_guard.thread = self;
  }
  return q;
}

// Calls the window's procedure without the lock; false, with nothing
// called, for a window that is gone.
bool CallLiveProc(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam,
                  intptr_t* result) {
  WindowProc proc = nullptr;
  const bool live = Sim::With([&](State& s) {
    WindowRecord* record = LiveWindow(s, window);
    if (!record) return false;
    auto cls = s.classes.find(record->className);
    if (cls != s.classes.end()) proc = cls->second.proc;
    return true;
  });
  if (!live) return false;
  *result = proc ? proc(window, message, wparam, lparam) : 0;
  return true;
}

// The same; 0 for a window that is gone.
intptr_t CallProc(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  intptr_t result = 0;
  CallLiveProc(window, message, wparam, lparam, &result);
  return result;
}

// Sends one message; a copy of `block` (when given) becomes the receiver's lparam.
// False on failure or time-out.
bool Send(WindowHandle target, uint32_t message, uintptr_t wparam, intptr_t lparam,
          const CopyData* block, uint32_t timeoutMs, bool infinite, intptr_t* result) {
  return Sim::WithLock([&](State& s, std::unique_lock<std::mutex>& lock) {
    WindowRecord* record = LiveWindow(s, target);
    if (!record) return false;
    if (block) {
      ++record->copyDataSends;
      if (record->behaviour == sim::WindowBehaviour::kRefuse) return false;
      if (record->behaviour == sim::WindowBehaviour::kHang) {
        lock.unlock();
        SleepMs(timeoutMs);
        return false;
      }
    }
    auto pending = std::make_shared<PendingSend>();
    pending->target = target;
    pending->message = message;
    pending->wparam = wparam;
    pending->lparam = lparam;
    if (block) {
      const uint8_t* from = static_cast<const uint8_t*>(block->data);
      if (from && block->size) pending->bytes.assign(from, from + block->size);
      pending->block.marker = block->marker;
      pending->block.size = block->size;
      pending->block.data = pending->bytes.empty() ? nullptr : pending->bytes.data();
      pending->lparam = reinterpret_cast<intptr_t>(&pending->block);
    }

    if (record->owner == CurrentThreadId()) {
      lock.unlock();
      intptr_t r = CallProc(target, message, pending->wparam, pending->lparam);
      if (result) *result = r;
      return true;
    }
    auto found = s.queues.find(record->owner);
    if (found == s.queues.end()) return false;
    // Held by pointer: the owner may end (and drop its queue) while we wait.
    std::shared_ptr<Queue> queue = found->second;
    queue->sent.push_back(pending);
    queue->cv.notify_all();

    auto finished = [&] { return pending->done || pending->failed; };
    if (infinite) {
      pending->cv.wait(lock, finished);
    } else {
      TimedWait(timeoutMs).Wait(pending->cv, lock, finished);
    }
    if (!pending->done) {
      // Timed out or failed: the owner must not handle it any more. If it
      // already started, it runs on over its own copy (kept by the shared_ptr).
      if (!pending->started) {
        auto& sent = queue->sent;
        for (auto it = sent.begin(); it != sent.end(); ++it) {
          if (*it == pending) {
            sent.erase(it);
            break;
          }
        }
      }
      pending->failed = true;
      return false;
    }
    if (result) *result = pending->result;
    return true;
  });
}

}  // namespace

// As DefWindowProc: WM_CLOSE destroys the window; everything else is answered 0.
intptr_t DefaultWindowProc(WindowHandle window, uint32_t message, uintptr_t, intptr_t) {
  if (message == kWmClose) DestroyWindow(window);
  return 0;
}

bool CopyDataOf(intptr_t lparam, CopyData* out) {
  if (!lparam) return false;
  *out = *reinterpret_cast<const CopyData*>(lparam);
  return true;
}

bool RegisterWindowClass(const std::u16string& className, WindowProc proc) {
  if (className.empty() || !proc) return false;
  return Sim::With([&](State& s) {
    if (s.classes.count(className)) return false;
    s.classes[className].proc = proc;
    return true;
  });
}

bool UnregisterWindowClass(const std::u16string& className) {
  return Sim::With([&](State& s) {
    auto it = s.classes.find(className);
    if (it == s.classes.end() || it->second.windows > 0) return false;
    s.classes.erase(it);
    return true;
  });
}

WindowHandle CreateHiddenWindow(const std::u16string& className, const std::u16string& title) {
  return Sim::With([&](State& s) {
    auto cls = s.classes.find(className);
    if (cls == s.classes.end() || s.creationFails) return WindowHandle{};
    OwnQueue(s);
    const uintptr_t handle = s.nextHandle;
    s.nextHandle += 4;
    WindowRecord& record = s.windows[handle];
    record.className = className;
    record.title = title;
    record.owner = CurrentThreadId();
    record.process = CurrentProcessId();
    ++cls->second.windows;
    return WindowHandle{handle};
  });
}

bool DestroyWindow(WindowHandle window) {
  return Sim::With([&](State& s) {
    WindowRecord* record = LiveWindow(s, window);
    if (!record || record->owner != CurrentThreadId()) return false;
    KillWindow(s, window.value, *record);
    return true;
  });
}

bool IsWindow(WindowHandle window) {
  return Sim::With([&](State& s) { return LiveWindow(s, window) != nullptr; });
}

void SetWindowUserData(WindowHandle window, uintptr_t value) {
  Sim::With([&](State& s) {
    if (WindowRecord* record = LiveWindow(s, window)) record->userData = value;
  });
}

uintptr_t GetWindowUserData(WindowHandle window) {
  return Sim::With([&](State& s) {
    WindowRecord* record = LiveWindow(s, window);
    return record ? record->userData : 0;
  });
}

WindowHandle FindTopLevelWindow(const std::u16string& className, const std::u16string& title) {
  return Sim::With([&](State& s) {
    ++s.findCalls;
    // The newest window is on top, as a new top-level window is on Windows.
    for (auto it = s.windows.rbegin(); it != s.windows.rend(); ++it) {
      const WindowRecord& r = it->second;
      if (r.alive && r.className == className && r.title == title) return WindowHandle{it->first};
    }
    return WindowHandle{};
  });
}

std::u16string WindowClassName(WindowHandle window) {
  return Sim::With([&](State& s) {
    WindowRecord* record = LiveWindow(s, window);
    return record ? record->className : std::u16string();
  });
}

std::u16string WindowTitle(WindowHandle window) {
  return Sim::With([&](State& s) {
    WindowRecord* record = LiveWindow(s, window);
    return record ? record->title : std::u16string();
  });
}

uint32_t WindowProcessId(WindowHandle window) {
  return Sim::With([&](State& s) {
    WindowRecord* record = LiveWindow(s, window);
    return record ? record->process : 0;
  });
}

bool SendCopyData(WindowHandle target, WindowHandle sender, const CopyData& block,
                  uint32_t timeoutMs) {
  return Send(target, kWmCopyData, sender.value, 0, &block, timeoutMs, false, nullptr);
}

intptr_t SendWindowMessage(WindowHandle window, uint32_t message, uintptr_t wparam,
                           intptr_t lparam) {
  intptr_t result = 0;
  Send(window, message, wparam, lparam, nullptr, 0, true, &result);
  return result;
}

bool PostWindowMessage(WindowHandle window, uint32_t message, uintptr_t wparam, intptr_t lparam) {
  return Sim::With([&](State& s) {
    WindowRecord* record = LiveWindow(s, window);
    if (!record) return false;
    auto q = s.queues.find(record->owner);
    if (q == s.queues.end()) return false;
    q->second->posted.push_back(ThreadMessage{window, message, wparam, lparam});
    q->second->cv.notify_all();
    return true;
  });
}

bool AllowCopyDataFromLowerIntegrity(WindowHandle window) {
  return Sim::With([&](State& s) {
    WindowRecord* record = LiveWindow(s, window);
    if (!record) return false;
    record->lowIntegrityAllowed = true;
    return true;
  });
}

void EnsureMessageQueue() {
  Sim::With([&](State& s) { OwnQueue(s); });
}

namespace {

// Handles the sends queued to the calling thread's windows; the lock is
// released around each procedure call.
void HandleSent(std::unique_lock<std::mutex>& lock, Queue& q) {
  while (!q.sent.empty()) {
    std::shared_ptr<PendingSend> pending = q.sent.front();
    q.sent.pop_front();
    pending->started = true;
    lock.unlock();
    intptr_t r = 0;
    const bool handled =
        CallLiveProc(pending->target, pending->message, pending->wparam, pending->lparam, &r);
    lock.lock();
    // A window destroyed after the send was taken but before its procedure
    // ran has handled nothing: the send fails, as on Windows.
    pending->result = r;
    if (handled)
      pending->done = true;
    else
      pending->failed = true;
    pending->cv.notify_all();
  }
}

bool SignalSet(const State& s, uintptr_t signal) {
  auto it = s.signals.find(signal);
  return it != s.signals.end() && it->second;
}

// The message loop's wait: handles sends, then ends on a set signal (when
// one is given) or, when `out` is given, on a posted message.
int Pump(uintptr_t signal, ThreadMessage* out) {
  return Sim::WithLock([&](State& s, std::unique_lock<std::mutex>& lock) {
    std::shared_ptr<Queue> q = OwnQueue(s);
    for (;;) {
      HandleSent(lock, *q);
      if (signal && SignalSet(s, signal)) return kLoopSignalled;
      if (out && !q->posted.empty()) {
        *out = q->posted.front();
        q->posted.pop_front();
        return out->message == kWmQuit ? kLoopQuit : kLoopMessage;
      }
      q->cv.wait(lock);
    }
  });
}

}  // namespace

int GetThreadMessage(ThreadMessage* out) { return Pump(0, out); }

int GetThreadMessageUntil(const LoopSignal& signal, ThreadMessage* out) {
  if (!signal) return kLoopFailed;
  return Pump(signal.get(), out);
}

bool HandleSentMessagesUntil(const LoopSignal& signal) {
  if (!signal) return false;
  return Pump(signal.get(), nullptr) == kLoopSignalled;
}

void LoopSignalTraits::close(uintptr_t signal) noexcept {
  Sim::With([&](State& s) { s.signals.erase(signal); });
}

LoopSignal CreateLoopSignal() {
  return Sim::With([&](State& s) {
    const uintptr_t signal = s.nextSignal++;
    s.signals[signal] = false;
    return LoopSignal(signal);
  });
}

void SetLoopSignal(const LoopSignal& signal) {
  Sim::With([&](State& s) {
    auto it = s.signals.find(signal.get());
    if (it == s.signals.end()) return;
    it->second = true;
    // Any thread may be waiting on it: wake every loop.
    for (auto& [thread, q] : s.queues) q->cv.notify_all();
  });
}

void DispatchThreadMessage(const ThreadMessage& message) {
  if (!message.window) return;
  CallProc(message.window, message.message, message.wparam, message.lparam);
}

bool PostQuitToThread(uint32_t threadId) {
  return Sim::With([&](State& s) {
    auto q = s.queues.find(threadId);
    if (q == s.queues.end() || s.threadPostsFail) return false;
    q->second->posted.push_back(ThreadMessage{WindowHandle{}, kWmQuit, 0, 0});
    q->second->cv.notify_all();
    return true;
  });
}

namespace sim {

void SetWindowBehaviour(WindowHandle window, WindowBehaviour behaviour) {
  Sim::With([&](State& s) {
    if (WindowRecord* record = LiveWindow(s, window)) record->behaviour = behaviour;
  });
}

void VanishWindow(WindowHandle window) {
  Sim::With([&](State& s) {
    if (WindowRecord* record = LiveWindow(s, window)) KillWindow(s, window.value, *record);
  });
}

void SetThreadPostsFail(bool fails) {
  Sim::With([&](State& s) { s.threadPostsFail = fails; });
}

void SetWindowCreationFails(bool fails) {
  Sim::With([&](State& s) { s.creationFails = fails; });
}

uint64_t FindWindowCalls() {
  return Sim::With([&](State& s) { return s.findCalls; });
}

uint64_t CopyDataSends(WindowHandle target) {
  return Sim::With([&](State& s) {
    auto it = s.windows.find(target.value);
    return it == s.windows.end() ? 0 : it->second.copyDataSends;
  });
}

bool LowerIntegrityCopyDataAllowed(WindowHandle window) {
  return Sim::With([&](State& s) {
    auto it = s.windows.find(window.value);
    return it != s.windows.end() && it->second.lowIntegrityAllowed;
  });
}

void SetWindowProcess(WindowHandle window, uint32_t processId) {
  Sim::With([&](State& s) {
    if (WindowRecord* record = LiveWindow(s, window)) record->process = processId;
  });
}

uint32_t WindowOwnerThread(WindowHandle window) {
  return Sim::With([&](State& s) {
    WindowRecord* record = LiveWindow(s, window);
    return record ? record->owner : 0;
  });
}

}  // namespace sim
}  // namespace PopMgr::plat
