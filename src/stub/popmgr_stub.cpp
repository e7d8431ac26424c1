#include "stub/popmgr_stub.h"

#include "base/guard.h"
#include "channel/channel.h"
#include "logging/smart_log.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "product/product.h"
#include "statistics/statistic.h"
#include "stub/stub_log.h"
#include "text/text.h"

namespace PopMgr {

using _BaseModule::CallNoThrow;
using _BaseModule::CAutoLocker;

_BaseModule::CCriticalSection g_StubLock;
int32_t g_StubUseCount = 0;

namespace {

// The last stub whose state was freed. Its gate is closed, so a call that
// reaches it late returns 0; it goes when the next one is retired, or with
// the library.
class RetiredStub {
 public:
  RetiredStub() = default;
  RetiredStub(const RetiredStub&) = delete;
  RetiredStub& operator=(const RetiredStub&) = delete;
  ~RetiredStub() { delete m_stub; }

  void Keep(CPopMgrStub* stub) {
    CPopMgrStub* previous;
    {
      _BaseModule::CMutexLock lock(m_lock);
      previous = m_stub;
      m_stub = stub;
    }
    delete previous;
  }

 private:
  _BaseModule::CMutex m_lock;
  CPopMgrStub* m_stub POPMGR_GUARDED_BY(m_lock) = nullptr;
};

RetiredStub g_RetiredStub;

// How long the last UninitStub waits for calls that other threads are still
// making (a client's GetId, say) once the working thread has ended. Past it
// UninitStub returns anyway: the host must then not unload the library until
// those calls have returned.
constexpr uint32_t kCallsInFlightBoundMs = 5000;

}  // namespace

const CPopMgrStub::Call*& CPopMgrStub::Call::Innermost() {
#if defined(__clang__)
  // clang's CodeView record of an emulated thread-local names a symbol that
  // emutls never defines: no debug record for it.
  __attribute__((nodebug))
#endif
  thread_local const Call* innermost = nullptr;
  return innermost;
}

CPopMgrStub::Call::Call(CPopMgrStub& stub)
    : m_stub(stub), m_gate(stub.m_gate), m_outer(Innermost()), m_passed(stub.EnterGate()) {
  Innermost() = this;
}

CPopMgrStub::Call::~Call() {
  Innermost() = m_outer;
  if (!m_passed) return;
  m_stub.ReleaseOwner();  // may free the state and retire the stub
  // Last: a waiting UninitStub may return, and its host unload the library.
  m_gate->LeaveCall();
}

int CPopMgrStub::Call::OwnPasses(const Gate* gate) {
  int own = 0;
  for (const Call* call = Innermost(); call; call = call->m_outer)
    if (call->m_passed && call->m_gate.get() == gate) ++own;
  return own;
}

void CPopMgrStub::Gate::LeaveCall() {
  calls.fetch_sub(1);
  // Before the close nobody waits; from it on every leave is announced.
  if (owners.load() & kGateClosed) callLeft.Set();
}

void CPopMgrStub::WaitForOtherCalls(Gate& gate) {
  const int own = Call::OwnPasses(&gate);
  const uint32_t start = plat::TickCount();
  for (;;) {
    if (gate.calls.load() <= own) return;
    const uint32_t waited = plat::TickCount() - start;
    if (waited >= kCallsInFlightBoundMs) {
      LogShutdownWaitCut(u"the calls on other threads to return", kCallsInFlightBoundMs);
      return;
    }
    (void)gate.callLeft.Wait(kCallsInFlightBoundMs - waited);
  }
}

// The stub takes the process-wide channel of this moment and hands it to the
// registry; the stub owns it once it is unpublished at shutdown.
CPopMgrStub::CPopMgrStub()
    : m_channel(CChannel::Instance()),
      m_clientMgr(std::make_unique<CClientMgr>(m_channel)),
      m_gate(std::make_shared<Gate>()) {}

CPopMgrStub::~CPopMgrStub() { FreeState(); }

void CPopMgrStub::FreeState() {
  m_clientMgr.reset();
  if (!m_channel) return;
  CSingletonT<CChannel>::DetachInstance(m_channel);  // unless the shutdown did
  delete m_channel;  // closes it first, if the working thread did not
  m_channel = nullptr;
}

void* CPopMgrStub::DestructorSlot(unsigned int) { return this; }

bool CPopMgrStub::OnWorkingThread() const {
  const uint32_t id = ThreadId();
  return id != 0 && id == plat::CurrentThreadId();
}

bool CPopMgrStub::EnterGate() {
  // Counted as a call before the gate is tried: a waiter that finds the
  // gate closed and the count drained has seen every pass.
  m_gate->calls.fetch_add(1);
  uint32_t owners = m_gate->owners.load();
  do {
    if (owners & kGateClosed) {
      m_gate->LeaveCall();
      return false;
    }
  } while (!m_gate->owners.compare_exchange_weak(owners, owners + 1));
  return true;
}

void CPopMgrStub::ReleaseOwner() {
  if (m_gate->owners.fetch_sub(1, std::memory_order_acq_rel) == (kGateClosed | 1)) Retire();
}

void CPopMgrStub::Retire() {
  // The last owner: no call is in flight and none can start.
  FreeState();
  g_RetiredStub.Keep(this);
}

int CPopMgrStub::InitStub(const PopMgrWChar* name) {
  Call call(*this);
  if (!call) return 0;
  return CallNoThrow(0, [&] { return DoInitStub(name); });
}

int CPopMgrStub::DoInitStub(const PopMgrWChar* name) {
  if (IsInitialized()) return 1;
  CAutoLocker lock(&g_StubLock);
  if (m_stopped) return 0;
  if (IsInitialized()) return 1;
  if (!name) return 0;

  std::u16string stubName = HostText(name);
  stubName += IsViewerPresent() ? std::u16string(u"_zelt") : GetProductShortCode(1);

  // Once per stub object, also when a retry follows a thread that could not start.
  if (!m_announced) {
    if (CStatistic* statistic = GetStatisticInstance()) {
      statistic->Init(1, u"popmgrstub", nullptr);
      statistic->Report(u"run", nullptr, true, nullptr, nullptr);
    }
  }
  g_SmartLogger.Init(StubLogMarkerFolder());
  g_SmartLogger.SetLogFile(BuildStubLogPath());
  if (!m_announced) SmartLogW(u"Start init stub %s", stubName);
  m_announced = true;
  m_clientMgr->SetStubName(stubName.c_str());

  // Without a working thread nothing would ever set the start event: the stub
  // stays uninitialised and a later InitStub tries again.
  if (!m_stopSignal) m_stopSignal = plat::CreateLoopSignal();
  if (!m_stopSignal) return 0;
  m_gate->owners.fetch_add(1, std::memory_order_acq_rel);  // the thread's share
  if (!Start()) {
    m_gate->owners.fetch_sub(1, std::memory_order_acq_rel);
    return 0;
  }
  m_startEvent.Wait();

  const std::u16string popMgrClass(kPopMgrWindowClass);
  plat::WindowHandle popMgr = plat::FindTopLevelWindow(popMgrClass, popMgrClass);
  if (!popMgr || !plat::IsWindow(popMgr)) SmartLogW(u"check popmgr wnd not exits.");

  m_initialized.store(1, std::memory_order_release);
  return 1;
}

int CPopMgrStub::RegisterClient(IPopMgrClient* client, const PopMgrWChar* groupId, int priority,
                                unsigned int intervalTime, const PopMgrWChar* exe,
                                const PopMgrWChar* cmd, int lowLevel) {
  Call call(*this);
  if (!call) return 0;
  return CallNoThrow(0, [&] {
    return m_clientMgr->RegisterClient(client, groupId, priority, intervalTime, exe, cmd, lowLevel);
  });
}

int CPopMgrStub::RegisterClientPb(IPopMgrClient* client, const char* data, int length) {
  Call call(*this);
  if (!call) return 0;
  return CallNoThrow(0, [&] { return m_clientMgr->RegisterClientPb(client, data, length); });
}

void CPopMgrStub::DelClient(IPopMgrClient* client) {
  Call call(*this);
  if (call && client) CallNoThrow([&] { m_clientMgr->DelClient(client); });
}

int CPopMgrStub::SendHello(IPopMgrClient* client) {
  Call call(*this);
  if (!call) return 0;
  return CallNoThrow(0, [&] { return m_clientMgr->SendHello(client); });
}

int CPopMgrStub::PostEventPb(IPopMgrClient* client, const char* data, int length) {
  Call call(*this);
  if (!call) return 0;
  return CallNoThrow(0, [&] { return m_clientMgr->PostEventPb(client, data, length); });
}

int CPopMgrStub::PostEvent(IPopMgrClient* client, unsigned long event) {
  Call call(*this);
  if (!call) return 0;
  return CallNoThrow(0, [&] { return m_clientMgr->PostEvent(client, event); });
}

void CPopMgrStub::UninitStub() {
  CallNoThrow([&] {
    plat::ThreadHandle working;
    bool lastOwner = false;
    bool deferred = false;
    const std::shared_ptr<Gate> gate = m_gate;  // `this` may be freed while it waits
    {
      CAutoLocker lock(&g_StubLock);
      // A stub that is shutting down is no longer counted: a late or extra
      // UninitStub on it must not end the fresh one.
      if (m_stopped || --g_StubUseCount > 0) return;
      deferred = OnWorkingThread();
      working = ShutDown(&lastOwner);
    }
    // Freed outside the lock, which a destructor on the way may need.
    if (lastOwner) Retire();  // `this` is retired from here on
    if (deferred) return;
    // The working thread never takes g_StubLock; waiting outside it lets a
    // callback still running there call GetPopMgr. Once both waits are
    // over, nothing of the stub runs but this thread's own outer calls.
    if (working.valid()) (void)WaitForLibraryThreadEnd(working, u"the stub working thread to end");
    WaitForOtherCalls(*gate);
  });
}

plat::ThreadHandle CPopMgrStub::ShutDown(bool* lastOwner) {
  m_stopped = true;
  // Callbacks stop first: from here on none starts, and the rest of one in
  // progress is not made.
  m_clientMgr->StopDelivery();
  CSingletonT<CChannel>::DetachInstance(m_channel);
  CSingletonT<CPopMgrStub>::DetachInstance(this);
  m_startEvent.Set();
  plat::ThreadHandle working;
  if (OnWorkingThread()) {
    // From a client callback: the thread cannot wait for itself. The loop
    // ends once the callback returns, and the thread finishes the rest.
    SmartLogW(u"UninitStub called on the stub working thread, shutdown deferred");
  } else {
    working = TakeThreadHandle();
  }
  // Closes the gate and gives up the host's share in one step: a call that
  // comes from now on returns 0, one in flight keeps the state alive. Before
  // the thread is signalled: once it closes the channel, a post in flight may
  // return 0, and the caller's next call must find the gate closed.
  *lastOwner = m_gate->owners.fetch_add(kGateClosed - 1) == 1;
  // No posted message: a full message queue cannot keep the thread running.
  // The signal is the object's, which outlives its state.
  plat::SetLoopSignal(m_stopSignal);
  return working;
}

void CPopMgrStub::Run() {
  CChannel* channel = m_channel;
  CallNoThrow([&] {
    plat::EnsureMessageQueue();
    SmartLogW(u"stub working thread running...");
    if (channel) {
      channel->AddListener(m_clientMgr.get());
      // The window is created on this thread; the channel also lets WM_COPYDATA
      // from processes of lower integrity reach that window (and no other).
      channel->Init(false, m_clientMgr->StubName());
    }
  });
  m_startEvent.Set();

  PumpMessages();

  CallNoThrow([&] {
    SmartLogW(u"stub working thread quit");
    // The window goes here, on its own thread; the channel object goes with the state.
    if (channel) channel->Close();
  });
}

void CPopMgrStub::PumpMessages() {
  plat::ThreadMessage message;
  for (;;) {
    int got = plat::kLoopFailed;
    CallNoThrow([&] {
      got = plat::GetThreadMessageUntil(m_stopSignal, &message);
      if (got == plat::kLoopMessage) plat::DispatchThreadMessage(message);
    });
    if (got == plat::kLoopSignalled) break;
    if (got == plat::kLoopQuit) {
      CallNoThrow([] { SmartLogW(u"stub working thread ignored a WM_QUIT it did not ask for"); });
    } else if (got == plat::kLoopFailed) {
      // The wait itself failed: looking again at once would spin.
      plat::SleepMs(10);
    }
  }
}

void CPopMgrStub::OnThreadEnd() { ReleaseOwner(); }

}  // namespace PopMgr

extern "C" PopMgr::IPopMgr* POPMGR_CDECL GetPopMgr(void) {
  using namespace PopMgr;
  return _BaseModule::CallNoThrow(static_cast<IPopMgr*>(nullptr), []() -> IPopMgr* {
    CAutoLocker lock(&g_StubLock);
    // A null stub cannot be balanced by UninitStub: it counts no use.
    IPopMgr* stub = CPopMgrStub::Instance();
    if (stub) ++g_StubUseCount;
    return stub;
  });
}
