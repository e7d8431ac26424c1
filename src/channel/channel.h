// The window-message channel between a stub and the popup manager.
//
// Each end owns one hidden top-level window whose class name (and title)
// names it; frames travel as WM_COPYDATA sent to the other end's window.
// Received frames are dispatched on the thread that called Init (it must run
// a message loop); outgoing frames are queued by PostFrame/PostData from any
// thread and delivered by the channel's own send thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/locker.h"
#include "base/published.h"
#include "base/singleton.h"
#include "base/thread_annotations.h"
#include "ipc/ipc_message.h"
#include "platform/report_thread.h"

namespace PopMgr {

// Class name and title of every stub window: this prefix directly followed by
// the stub name.
extern const char16_t kStubWindowPrefix[];
// Class name and title of the popup manager's window.
extern const char16_t kPopMgrWindowClass[];

// Receives the frames of one route. The frame is a read-only view over the
// sender's data, valid only during the call.
class IChannelListener {
 public:
  virtual ~IChannelListener() = default;
  virtual void OnChannelMessage(const IPC::Message& frame) = 0;
  // The route this listener serves (the client registry serves route 1).
  virtual int GetRouteId() = 0;
};

class IPopMgrChannel {
 public:
  virtual ~IPopMgrChannel() = default;
  // Brings the endpoint up on the calling thread. The stub name is used in the
  // stub role only. A second call on a channel that is up changes nothing.
  virtual void Init(bool popMgrRole, const std::u16string& stubName) = 0;
  // A null listener is ignored; a listener already present stays, once.
  virtual void AddListener(IChannelListener* listener) = 0;
  virtual void RemoveListener(IChannelListener* listener) = 0;
  // Queues an owning copy of the frame and returns at once: 1 when queued;
  // 0 for a frame without header, when the channel has no core, when the
  // send queue holds its bound of bytes, and once the send thread has ended
  // (frames are accepted while Close drains).
  [[nodiscard]] virtual int PostFrame(const IPC::Message& frame) = 0;
  // Builds a frame of (route, type, priority 2), with the bytes as one blob
  // item when both data and length are non-zero, and queues it.
  [[nodiscard]] virtual int PostData(int route, uint32_t type, const void* data, int length) = 0;
  // Ends the send thread (after its bounded drain), destroys the window and
  // the core; frames still queued are discarded (one log line counts them).
  // Init may follow.
  virtual void Close() = 0;
};

class CChannelCore;

// The process-wide channel: CSingletonT<CChannel>::Instance(). Init and Close
// are called on the thread that runs the channel's message loop; PostFrame and
// PostData from any thread, also while Close runs.
class CChannel : public IPopMgrChannel, public _BaseModule::CSingletonT<CChannel> {
 public:
  CChannel();
  CChannel(const CChannel&) = delete;
  CChannel& operator=(const CChannel&) = delete;
  ~CChannel() override;

  void Init(bool popMgrRole, const std::u16string& stubName) override;
  void AddListener(IChannelListener* listener) override;
  void RemoveListener(IChannelListener* listener) override;
  [[nodiscard]] int PostFrame(const IPC::Message& frame) noexcept override;
  [[nodiscard]] int PostData(int route, uint32_t type, const void* data,
                             int length) noexcept override;
  // Waits at most timeoutMs until every frame queued so far is out of the
  // send queue's hands (CChannelCore::WaitUntilSent); true at once without a
  // core.
  [[nodiscard]] bool WaitUntilSent(uint32_t timeoutMs);
  void Close() override;

 private:
  // A new core, published and made the current one; null when it cannot be
  // allocated or kept.
  CChannelCore* OpenCore() noexcept;
  // The current core: null when allocation failed or after Close.
  CChannelCore* Core() const;

  // Every core the channel made, kept until the channel goes, so that a post
  // that read one just before Close finishes on it (a closed core refuses
  // the frame). PostFrame, the path of every host thread, reads the published
  // one and writes nothing shared on the way; it is the current core until
  // Close has shut it down.
  _BaseModule::CPublishedT<CChannelCore> m_cores;
  mutable _BaseModule::CMutex m_coreLock;  // guards the pointer only
  CChannelCore* m_core POPMGR_GUARDED_BY(m_coreLock) = nullptr;
};

// The end of a shutdown step that waits: when it stopped waiting for `what`
// (the bound passed), one log line says so.
void LogShutdownWaitCut(const std::u16string& what, uint32_t waitedMs);

// Waits for a library thread as WaitForThread does and logs the bound when a
// thread that finished was not ended within it. True when it has ended.
bool WaitForLibraryThreadEnd(const plat::ThreadHandle& thread, const char16_t* what);

}  // namespace PopMgr
