#include "channel/channel.h"

#include <memory>
#include <new>
#include <utility>

#include "channel/channel_core.h"
#include "logging/smart_log.h"

namespace PopMgr {

const char16_t kStubWindowPrefix[] = u"PopMgrStubWndClassName_261DDAB1-D618-4BB5-B20B-4FEB0D40C5FD";
const char16_t kPopMgrWindowClass[] = u"PopMgrWndClassName-78F9CD13-C831-48D7-B90C-3D16C214DADA";

CChannel::CChannel() { (void)OpenCore(); }

CChannel::~CChannel() { Close(); }

CChannelCore* CChannel::OpenCore() noexcept {
  CChannelCore* core = nullptr;
  try {
    core = m_cores.Publish(
        std::unique_ptr<CChannelCore>(new (std::nothrow) CChannelCore(CurrentChannelTimings())));
  } catch (...) {
    return nullptr;  // not kept: no post has seen it
  }
  _BaseModule::CMutexLock lock(m_coreLock);
  m_core = core;
  return core;
}

CChannelCore* CChannel::Core() const {
  _BaseModule::CMutexLock lock(m_coreLock);
  return m_core;
}

void CChannel::Init(bool popMgrRole, const std::u16string& stubName) {
  try {
    CChannelCore* core = Core();
    if (!core) core = OpenCore();
    if (!core) return;
    if (core->HasWindow()) return;

    const std::u16string popMgrClass(kPopMgrWindowClass);
    const std::u16string stubPrefix(kStubWindowPrefix);
    // Init reports nothing: the line is logged whether or not the window was made.
    if (popMgrRole) {
      (void)core->InitAsPopMgr(stubPrefix, popMgrClass);
      SmartLogW(u"Init PopMgr channel: local=%s, remote stub prefix=%s", popMgrClass, stubPrefix);
    } else {
      const std::u16string localClass = stubPrefix + stubName;
      (void)core->InitAsStub(popMgrClass, localClass);
      SmartLogW(u"Init stub Channel: local=%s, remote=%s", localClass, popMgrClass);
    }
  } catch (...) {
    // Out of memory on the way up: the channel stays as far as it came.
  }
}

void CChannel::AddListener(IChannelListener* listener) {
  try {
    if (CChannelCore* core = Core()) core->AddListener(listener);
  } catch (...) {
  }
}

void CChannel::RemoveListener(IChannelListener* listener) {
  if (CChannelCore* core = Core()) core->RemoveListener(listener);
}

int CChannel::PostFrame(const IPC::Message& frame) noexcept {
  CChannelCore* core = m_cores.Get();
  return core && core->PostFrame(frame) ? 1 : 0;
}

int CChannel::PostData(int route, uint32_t type, const void* data, int length) noexcept {
  if (!m_cores.Get()) return 0;
  IPC::Message frame(route, type, IPC::kFramePriority);
  // A blob that cannot be appended leaves the frame as it was; it goes as it is.
  if (data && length) (void)frame.AppendBlob(data, length);
  return PostFrame(frame);
}

bool CChannel::WaitUntilSent(uint32_t timeoutMs) {
  CChannelCore* core = Core();
  return !core || core->WaitUntilSent(timeoutMs);
}

void CChannel::Close() {
  CChannelCore* core = nullptr;
  {
    _BaseModule::CMutexLock lock(m_coreLock);
    std::swap(core, m_core);
  }
  if (!core) return;
  // Producers keep posting to the closing core: it accepts frames until its
  // send thread has ended. A post that read it just before the withdrawal
  // finishes on the kept core, which refuses it.
  core->Shutdown();
  m_cores.Withdraw();
}

}  // namespace PopMgr
