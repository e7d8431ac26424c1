// The state of one channel endpoint: its window, its listeners, the send
// queue and the send thread. CChannel owns one; tests may drive one directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/event.h"
#include "channel/channel.h"
#include "channel/channel_timings.h"
#include "ipc/ipc_message.h"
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
  bool InitAsStub(const std::u16string& remoteClass, const std::u16string& localClass);
  // Popup-manager role: frames of route 1 go to the window of class
  // stubPrefix + the stub name they carry.
  bool InitAsPopMgr(const std::u16string& stubPrefix, const std::u16string& localClass);

  void AddListener(IChannelListener* listener);
  void RemoveListener(IChannelListener* listener);
  // Queues an owning copy; false when the copy could not be made.
  bool PostFrame(const IPC::Message& frame);

  // Ends the send thread (after its bounded drain), destroys the window and
  // unregisters the class. Call it on the thread that brought the core up.
  void Shutdown();

  plat::WindowHandle LocalWindow() const { return m_localWindow; }
  bool HasWindow() const { return static_cast<bool>(m_localWindow); }

 private:
  // An owning copy of one queued frame: its bytes in one block of exactly
  // their size (a frame is read through a view of it).
  struct QueuedFrame {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t size = 0;
    IPC::Message View() const { return IPC::Message(bytes.get(), size); }
  };

  static intptr_t WindowProc(plat::WindowHandle window, uint32_t message, uintptr_t wparam,
                             intptr_t lparam);
  intptr_t OnCopyData(plat::WindowHandle sender, intptr_t lparam);
  bool IsExpectedPeer(plat::WindowHandle sender) const;
  bool CreateLocalWindow();
  void StartSendThread();

  void SendThreadMain();
  // First phase; false when the quit event ended it.
  bool WaitForRemoteWindow();
  void Requeue(QueuedFrame frame);
  void Deliver(QueuedFrame frame);
  bool SendToPopMgr(QueuedFrame frame);
  bool SendToStub(const IPC::Message& frame);
  bool SendBlock(plat::WindowHandle target, const IPC::Message& frame);

  // Fixed at Init, before the send thread starts; read by both threads.
  std::u16string m_remoteClass;
  std::u16string m_remoteStubPrefix;
  std::u16string m_localClass;
  // Set at Init; written afterwards by the send thread only.
  plat::WindowHandle m_remoteWindow;

  std::recursive_mutex m_listenerLock;  // held for the whole dispatch of one frame
  std::set<IChannelListener*> m_listeners;

  std::mutex m_queueLock;  // innermost
  std::deque<QueuedFrame> m_queue;
  std::thread m_sendThread;
  _BaseModule::CEvent m_quitEvent{_BaseModule::CEvent::kManualReset};
  _BaseModule::CEvent m_queueEvent{_BaseModule::CEvent::kAutoReset};

  int m_role = 1;  // 1 stub, 0 popup manager

  // Send thread only.
  bool m_quitSeen = false;
  uint32_t m_quitTick = 0;
  bool m_routeZeroFailed = false;  // the last route-0 frame found no window or failed

  std::mutex m_cacheLock;  // innermost
  std::map<std::u16string, plat::WindowHandle> m_stubWindows;

  plat::WindowHandle m_localWindow;
  bool m_classRegistered = false;  // this core counts as a user of its class
  std::atomic<bool> m_closed{false};  // PostFrame refuses frames after Shutdown
  const ChannelTimings m_timings;
};

}  // namespace PopMgr
