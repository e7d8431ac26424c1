// The state of one channel endpoint: its window, its listeners, its send
// queue and the send thread. CChannel owns one; tests may drive one directly.
#pragma once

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
#include "channel/send_queue.h"
#include "ipc/ipc_message.h"
#include "platform/report_thread.h"
#include "platform/unique_resource.h"
#include "platform/window.h"

namespace PopMgr {

// What the two ends do differently (channel_core.cpp, one class per role).
class CChannelRole;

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

  [[nodiscard]] bool Init(std::unique_ptr<const CChannelRole> role);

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
  // True when the frame is gone from this end's hands (sent or dropped);
  // false when a frame for the popup manager could not be delivered.
  [[nodiscard]] bool Deliver(CSendQueue::FramePtr frame);
  [[nodiscard]] bool SendToPopMgr(CSendQueue::FramePtr frame);
  [[nodiscard]] bool SendToStub(const IPC::Message& frame);
  [[nodiscard]] bool SendBlock(plat::WindowHandle target, const IPC::Message& frame);

  const ChannelTimings m_timings;
  // Set at Init, before the window and the send thread; read by both threads.
  std::unique_ptr<const CChannelRole> m_role;
  // Set at Init; written afterwards by the send thread only.
  plat::WindowHandle m_remoteWindow;

  // Held for the whole dispatch of one frame; re-entrant.
  _BaseModule::CCriticalSection m_listenerLock;
  std::set<IChannelListener*> m_listeners POPMGR_GUARDED_BY(m_listenerLock);

  CSendQueue m_queue;
  plat::ThreadHandle m_sendThread;
  // Set by the send thread as its last act; made before it starts.
  plat::LoopSignal m_sendEnded;
  _BaseModule::CEvent m_quitEvent{_BaseModule::CEvent::kManualReset};

  // Bound by Init once the window exists; the window goes on the same thread.
  _BaseModule::CThreadChecker m_upThread;

  // Send thread only.
  bool m_quitSeen = false;
  uint32_t m_quitTick = 0;

  _BaseModule::CMutex m_cacheLock;  // innermost
  std::map<std::u16string, plat::WindowHandle> m_stubWindows POPMGR_GUARDED_BY(m_cacheLock);

  // Last, so destroyed first: the window before its class, and both before
  // the state the window procedure reads. Shutdown releases them in the same
  // order on the owning thread; these destructors are the safety net.
  plat::UniqueResource<ClassUseTraits> m_classUse;
  plat::UniqueResource<LocalWindowTraits> m_localWindow;
};

}  // namespace PopMgr
