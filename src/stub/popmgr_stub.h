// The process-wide stub object behind GetPopMgr: it owns the client registry
// and the working thread, which owns the channel's window, pumps its messages
// and so delivers every incoming event.
//
// GetPopMgr counts one use and creates the stub on first use; the UninitStub
// that balances the last GetPopMgr shuts it down. g_StubLock serialises
// GetPopMgr, InitStub and UninitStub, is taken before the singletons' own
// locks, and is never held while waiting for the working thread.
//
// Every host call passes the stub's gate, which counts it as an owner of the
// stub's state while it runs. Shutdown, on whatever thread the last
// UninitStub runs: under g_StubLock, callbacks stop, the gate closes (a call
// that comes later returns 0 at once), the stub and its channel are
// unpublished (the next GetPopMgr makes a fresh stub) and the working thread
// is signalled. Off the working thread, UninitStub then waits for that
// thread's end and for the calls that other threads are making to return
// (each wait bounded). The working thread closes the channel, draining it while it
// still handles what is sent to its window. The last owner (the host's side,
// the working thread or a call still in flight) frees the registry and the
// channel; the object itself, with its closed gate, is kept until the next
// stub is retired or the library unloads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "PopMgr/IPopMgr.h"
#include "base/event.h"
#include "base/locker.h"
#include "base/singleton.h"
#include "base/thread.h"
#include "base/thread_annotations.h"
#include "channel/channel.h"
#include "platform/window.h"
#include "registry/client_mgr.h"

namespace PopMgr {

extern _BaseModule::CCriticalSection g_StubLock;
// GetPopMgr calls not yet balanced by UninitStub.
extern int32_t g_StubUseCount POPMGR_GUARDED_BY(g_StubLock);

class CPopMgrStub : public IPopMgr,
                    public _BaseModule::CThread,
                    public _BaseModule::CSingletonT<CPopMgrStub> {
 public:
  CPopMgrStub();
  CPopMgrStub(const CPopMgrStub&) = delete;
  CPopMgrStub& operator=(const CPopMgrStub&) = delete;
  // The working thread has ended (or never ran) by now. Deletes the
  // registry and the channel unless the last owner did.
  ~CPopMgrStub() override;

  // The stub belongs to the library: the host's destructor slot does nothing.
  void* POPMGR_THISCALL DestructorSlot(unsigned int flags) override;
  int POPMGR_THISCALL InitStub(const PopMgrWChar* name) override;
  int POPMGR_THISCALL RegisterClient(IPopMgrClient* client, const PopMgrWChar* groupId,
                                     int priority, unsigned int intervalTime,
                                     const PopMgrWChar* exe, const PopMgrWChar* cmd,
                                     int lowLevel) override;
  int POPMGR_THISCALL RegisterClientPb(IPopMgrClient* client, const char* data,
                                       int length) override;
  void POPMGR_THISCALL DelClient(IPopMgrClient* client) override;
  int POPMGR_THISCALL SendHello(IPopMgrClient* client) override;
  int POPMGR_THISCALL PostEventPb(IPopMgrClient* client, const char* data, int length) override;
  int POPMGR_THISCALL PostEvent(IPopMgrClient* client, unsigned long event) override;
  void POPMGR_THISCALL UninitStub() override;

  // The working thread's body: channel up, message loop, channel down.
  void Run() override;

  bool IsInitialized() const { return m_initialized.load(std::memory_order_acquire) != 0; }

 protected:
  // The working thread's last act: it gives up its share of the stub.
  void OnThreadEnd() override;

 private:
  struct Gate;
  // A host call's pass through the gate: while it is held the call owns a
  // share of the stub's state. Not passed once the gate has closed. The
  // passes a thread holds form a list, innermost first, so that an
  // UninitStub knows which calls in flight are its own thread's.
  class Call {
   public:
    explicit Call(CPopMgrStub& stub);
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call();
    explicit operator bool() const { return m_passed; }
    // Passes of the calling thread through `gate`.
    static int OwnPasses(const Gate* gate);

   private:
    CPopMgrStub& m_stub;
    const std::shared_ptr<Gate> m_gate;  // outlives the stub, for the waiter
    const Call* const m_outer;           // the pass this thread held before
    const bool m_passed;
    // The innermost pass of the calling thread.
    static const Call*& Innermost();
  };

  int DoInitStub(const PopMgrWChar* name);
  // Under g_StubLock. Closes the gate and starts the shutdown; the handle of
  // a working thread to wait for (outside the lock), if there is one.
  // *lastOwner: the caller is to retire the stub, outside the lock.
  plat::ThreadHandle ShutDown(bool* lastOwner) POPMGR_REQUIRES(g_StubLock);
  void PumpMessages();
  bool OnWorkingThread() const;
  // False once the host's side has given up its share.
  bool EnterGate();
  // The owners of the stub's state: the host's side (until the shutdown),
  // the working thread while it runs and each call in flight. The last one
  // to let go frees the state and retires the object.
  void ReleaseOwner();
  // Frees the state and keeps the object, gate closed, as the retired stub.
  void Retire();
  void FreeState();

  // Owners in the low bits; kGateClosed once the host's side let go.
  static constexpr uint32_t kGateClosed = 0x80000000u;

  // The gate's counts, shared with each pass and with a waiting UninitStub,
  // so that they outlive the object once it is retired.
  struct Gate {
    Gate() = default;
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    std::atomic<uint32_t> owners{1};
    std::atomic<int32_t> calls{0};  // passes held or being tried right now
    _BaseModule::CEvent callLeft{_BaseModule::CEvent::kAutoReset};  // after the close
    void LeaveCall();
  };
  // Waits, bounded, until no thread but the caller's is inside a call.
  static void WaitForOtherCalls(Gate& gate);

  // The channel this stub's registry sends through; null when it could not
  // be made, and once freed. Made before the registry, which is handed it.
  CChannel* m_channel;
  std::unique_ptr<CClientMgr> m_clientMgr;
  std::atomic<int32_t> m_initialized{0};  // 1 once InitStub succeeded, for good
  _BaseModule::CEvent m_startEvent{_BaseModule::CEvent::kManualReset};
  const std::shared_ptr<Gate> m_gate;
  // Ends the working thread's loop; a WM_QUIT posted from outside does not.
  // Made by InitStub before the thread starts.
  plat::LoopSignal m_stopSignal;
  bool m_announced POPMGR_GUARDED_BY(g_StubLock) =
      false;  // the start line and the run report were made
  bool m_stopped POPMGR_GUARDED_BY(g_StubLock) = false;  // the shutdown has begun
};

}  // namespace PopMgr
