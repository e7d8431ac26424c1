// The state of one channel endpoint: its window, its listeners, the send
// queue and the send thread. CChannel owns one; tests may drive one directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/event.h"
#include "base/locker.h"
#include "base/thread_annotations.h"
#include "base/thread_checker.h"
#include "channel/channel.h"
#include "channel/channel_timings.h"
#include "ipc/ipc_message.h"
#include "platform/report_thread.h"
#include "platform/unique_resource.h"
#include "platform/window.h"

namespace PopMgr {

class CChannelCore {
 public:
  explicit CChannelCore(const ChannelTimings& timings);
  CChannelCore(const CChannelCore&) = delete;
  CChannelCore& operator=(const CChannelCore&) = delete;
  // Shuts down first if Shutdown was not called.
  ~CChannelCore();

  // Stub role: the local window of class (and title) localClass; frames of
  // route 0 go to the window of class and title remoteClass. False when the
  // window could not be made (logged); true at once when it exists.
  [[nodiscard]] bool InitAsStub(const std::u16string& remoteClass,
                                const std::u16string& localClass);
  // Popup-manager role: frames of route 1 go to the window of class
  // stubPrefix + the stub name they carry.
  [[nodiscard]] bool InitAsPopMgr(const std::u16string& stubPrefix,
                                  const std::u16string& localClass);

  void AddListener(IChannelListener* listener);
  void RemoveListener(IChannelListener* listener);
  // Queues an owning copy. False for a frame without header (or one whose
  // block could not be allocated), when the copy cannot be allocated, when
  // the queue holds its bound of bytes, and once the send thread has ended.
  [[nodiscard]] bool PostFrame(const IPC::Message& frame) noexcept;
  // Waits at most timeoutMs until the queue is empty and the send thread is
  // done with the last frame it took (sent, dropped or put back), or until the
  // thread has ended; true then, false on the time-out.
  [[nodiscard]] bool WaitUntilSent(uint32_t timeoutMs);

  // Ends the send thread (after its bounded drain), destroys the window and
  // unregisters the class; frames still queued are discarded and counted in
  // one log line. Call it on the thread that brought the core up (checked in
  // debug builds while the window exists).
  void Shutdown();

  plat::WindowHandle LocalWindow() const { return m_localWindow.get(); }
  bool HasWindow() const { return m_localWindow.valid(); }

 private:
  // This core's use of its window class; the value is the class's entry in
  // the table of class users. The last user unregisters the class.
  struct ClassUseTraits {
    using value_type = const std::u16string*;
    static value_type invalid() noexcept { return nullptr; }
    static void close(value_type className) noexcept;
  };
  // The local window: detached from the core, then destroyed. Only the
  // owning thread can destroy it.
  struct LocalWindowTraits {
    using value_type = plat::WindowHandle;
    static value_type invalid() noexcept { return plat::WindowHandle{}; }
    static void close(value_type window) noexcept;
  };

  // One queued frame: the queue's link and an owning copy of the frame's
  // bytes, in one allocation made by PostFrame. Putting a frame back in the
  // queue allocates nothing.
  struct QueuedFrame {
    QueuedFrame* next = nullptr;
    uint32_t size = 0;
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
    // What the frame counts against the queue's bound.
    size_t cost() const { return sizeof(QueuedFrame) + size; }
    IPC::Message View() const { return IPC::Message(bytes(), size); }
  };
  struct FrameDeleter {
    void operator()(QueuedFrame* frame) const;
  };
  using FramePtr = std::unique_ptr<QueuedFrame, FrameDeleter>;
  // Null when the block cannot be allocated.
  [[nodiscard]] static FramePtr CopyFrame(const IPC::Message& frame) noexcept;

  // First in, first out, over the frames' own links. Under the queue lock.
  class FrameQueue {
   public:
    FrameQueue() = default;
    FrameQueue(const FrameQueue&) = delete;
    FrameQueue& operator=(const FrameQueue&) = delete;
    ~FrameQueue() { Clear(); }
    bool empty() const { return m_head == nullptr; }
    size_t bytes() const { return m_bytes; }
    void PushBack(FramePtr frame);
    [[nodiscard]] FramePtr PopFront();
    // Hands every frame to `other`, which is emptied first.
    void MoveTo(FrameQueue* other);
    void Clear();

   private:
    QueuedFrame* m_head = nullptr;
    QueuedFrame* m_tail = nullptr;
    size_t m_bytes = 0;
  };

  static intptr_t WindowProc(plat::WindowHandle window, uint32_t message, uintptr_t wparam,
                             intptr_t lparam);
  intptr_t OnCopyData(plat::WindowHandle sender, intptr_t lparam);
  bool IsExpectedPeer(plat::WindowHandle sender) const;
  [[nodiscard]] bool CreateLocalWindow();
  void StartSendThread();

  void SendThreadMain() noexcept;
  // First phase; false when the quit event ended it.
  [[nodiscard]] bool WaitForRemoteWindow();
  // One round of the second phase; false when the thread is to end.
  [[nodiscard]] bool SendRound();
  // The pause after a frame for the popup manager that was not delivered:
  // cut short by the quit, and while draining by the drain's end.
  void PauseAfterFailure();
  // Ends the queue's intake: from here on PostFrame refuses every frame.
  void StopAccepting();
  // Empties the queue and logs what was discarded, with routes and types.
  void DiscardQueue();
  void Requeue(FramePtr frame);
  // True when the frame is gone from this end's hands (sent or dropped);
  // false when a frame for the popup manager could not be delivered.
  [[nodiscard]] bool Deliver(FramePtr frame);
  [[nodiscard]] bool SendToPopMgr(FramePtr frame);
  [[nodiscard]] bool SendToStub(const IPC::Message& frame);
  [[nodiscard]] bool SendBlock(plat::WindowHandle target, const IPC::Message& frame);

  // Fixed at Init, before the send thread starts; read by both threads.
  std::u16string m_remoteClass;
  std::u16string m_remoteStubPrefix;
  std::u16string m_localClass;
  // Set at Init; written afterwards by the send thread only.
  plat::WindowHandle m_remoteWindow;

  // Held for the whole dispatch of one frame; re-entrant.
  _BaseModule::CCriticalSection m_listenerLock;
  std::set<IChannelListener*> m_listeners POPMGR_GUARDED_BY(m_listenerLock);

  _BaseModule::CMutex m_queueLock;  // innermost
  FrameQueue m_queue POPMGR_GUARDED_BY(m_queueLock);
  // Until the send thread ends (or Shutdown without one).
  bool m_accepting POPMGR_GUARDED_BY(m_queueLock) = true;
  // Frames refused by the bound since the last accepted one.
  uint32_t m_refused POPMGR_GUARDED_BY(m_queueLock) = 0;
  plat::ThreadHandle m_sendThread;
  // Set by the send thread as its last act; made before it starts.
  plat::LoopSignal m_sendEnded;
  _BaseModule::CEvent m_quitEvent{_BaseModule::CEvent::kManualReset};
  _BaseModule::CEvent m_queueEvent{_BaseModule::CEvent::kAutoReset};
  // Set while nothing waits to be sent; set and reset under the queue lock so
  // that it always agrees with the queue.
  _BaseModule::CEvent m_sentEvent{_BaseModule::CEvent::kManualReset, true};

  enum class Role : int { kPopMgr = 0, kStub = 1 };
  Role m_role = Role::kStub;
  // Bound by Init once the window exists; the window goes on the same thread.
  _BaseModule::CThreadChecker m_upThread;

  // Send thread only.
  bool m_quitSeen = false;
  uint32_t m_quitTick = 0;

  _BaseModule::CMutex m_cacheLock;  // innermost
  std::map<std::u16string, plat::WindowHandle> m_stubWindows POPMGR_GUARDED_BY(m_cacheLock);

  const ChannelTimings m_timings;

  // Last, so destroyed first: the window before its class, and both before
  // the state the window procedure reads. Shutdown releases them in the same
  // order on the owning thread; these destructors are the safety net.
  plat::UniqueResource<ClassUseTraits> m_classUse;
  plat::UniqueResource<LocalWindowTraits> m_localWindow;
};

}  // namespace PopMgr
