#include "stub/popmgr_stub.h"

#include "channel/channel.h"
#include "logging/smart_log.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "product/product.h"
#include "statistics/statistic.h"

namespace PopMgr {

using _BaseModule::CAutoLocker;

_BaseModule::CCriticalSection g_StubLock;
int32_t g_StubUseCount = 0;

namespace {

// A stub whose last UninitStub ran on its working thread: the thread is
// ending on its own; the next GetPopMgr or UninitStub elsewhere deletes it.
// Under g_StubLock.
CPopMgrStub* g_deferredStub = nullptr;

}  // namespace

CPopMgrStub::CPopMgrStub() = default;

CPopMgrStub::~CPopMgrStub() = default;

void* CPopMgrStub::DestructorSlot(unsigned int) { return this; }

bool CPopMgrStub::OnWorkingThread() const {
  const uint32_t id = ThreadId();
  return id != 0 && id == plat::CurrentThreadId();
}

int CPopMgrStub::InitStub(const PopMgrWChar* name) {
  if (IsInitialized()) return 1;
  CAutoLocker lock(&g_StubLock);
  if (IsInitialized()) return 1;
  if (!name) return 0;

  std::u16string stubName = HostText(name);
  stubName += IsViewerPresent() ? std::u16string(u"_zelt") : GetProductShortCode(1);

  if (CStatistic* statistic = GetStatisticInstance()) {
    statistic->Init(1, u"popmgrstub", nullptr);
    statistic->Report(u"run", nullptr, true, nullptr, nullptr);
  }

  g_SmartLogger.Init();
  g_SmartLogger.SetLogFile(BuildStubLogPath());
  SmartLogW(u"Start init stub %s", stubName);
  m_clientMgr.SetStubName(stubName.c_str());

  // Without a working thread nothing would ever set the start event: the stub
  // stays uninitialised and a later InitStub tries again.
  if (!Start()) return 0;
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
  return m_clientMgr.RegisterClient(client, groupId, priority, intervalTime, exe, cmd, lowLevel);
}

int CPopMgrStub::RegisterClientPb(IPopMgrClient* client, const char* data, int length) {
  return m_clientMgr.RegisterClientPb(client, data, length);
}

void CPopMgrStub::DelClient(IPopMgrClient* client) {
  if (client) m_clientMgr.DelClient(client);
}

int CPopMgrStub::SendHello(IPopMgrClient* client) { return m_clientMgr.SendHello(client); }

int CPopMgrStub::PostEventPb(IPopMgrClient* client, const char* data, int length) {
  return m_clientMgr.PostEventPb(client, data, length);
}

int CPopMgrStub::PostEvent(IPopMgrClient* client, unsigned long event) {
  return m_clientMgr.PostEvent(client, event);
}

void CPopMgrStub::UninitStub() {
  CAutoLocker lock(&g_StubLock);
  if (--g_StubUseCount > 0) return;
  if (OnWorkingThread()) {
    // Called from a client callback: the thread cannot wait for itself, and
    // the stub must not be deleted under it. End the loop once the callback
    // returns; the deletion is left to the next GetPopMgr or UninitStub.
    SmartLogW(u"UninitStub called on the stub working thread, shutdown deferred");
    m_startEvent.Set();
    plat::PostQuitToThread(ThreadId());
    g_deferredStub = this;
    return;
  }
  ShutDown();
}

void CPopMgrStub::ShutDown() {
  m_startEvent.Set();
  if (const uint32_t thread = ThreadId()) plat::PostQuitToThread(thread);
  Stop(true);
  if (g_deferredStub == this) g_deferredStub = nullptr;
  CSingletonT<CPopMgrStub>::DestroyInstance();  // deletes this
}

void CPopMgrStub::FinishDeferredShutdown() {
  if (!g_deferredStub || g_deferredStub->OnWorkingThread()) return;
  g_deferredStub->ShutDown();
}

void CPopMgrStub::Run() {
  // A queue from the start: WM_QUIT can be posted even if no window is made.
  plat::EnsureMessageQueue();
  SmartLogW(u"stub working thread running...");
  CChannel* channel = CChannel::Instance();
  if (channel) {
    channel->AddListener(&m_clientMgr);
    // The window is created on this thread; the channel also lets WM_COPYDATA
    // from processes of lower integrity reach that window (and no other).
    channel->Init(false, m_clientMgr.StubName());
  }
  m_startEvent.Set();

  plat::ThreadMessage message;
  for (;;) {
    const int got = plat::GetThreadMessage(&message);
    if (got == -1) continue;
    if (got == 0) break;
    plat::DispatchThreadMessage(message);
  }

  SmartLogW(u"stub working thread quit");
  if (channel) channel->Close();
  CSingletonT<CChannel>::DestroyInstance();
}

}  // namespace PopMgr

extern "C" PopMgr::IPopMgr* POPMGR_CDECL GetPopMgr(void) {
  using namespace PopMgr;
  CAutoLocker lock(&g_StubLock);
  ++g_StubUseCount;
  CPopMgrStub::FinishDeferredShutdown();
  return CPopMgrStub::Instance();
}
