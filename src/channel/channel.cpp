#include "channel/channel.h"

#include <new>

#include "channel/channel_core.h"
#include "logging/smart_log.h"

namespace PopMgr {

const char16_t kStubWindowPrefix[] = u"PopMgrStubWndClassName_261DDAB1-D618-4BB5-B20B-4FEB0D40C5FD";
const char16_t kPopMgrWindowClass[] = u"PopMgrWndClassName-78F9CD13-C831-48D7-B90C-3D16C214DADA";

namespace {
std::shared_ptr<CChannelCore> NewCore() {
  CChannelCore* core = new (std::nothrow) CChannelCore(CurrentChannelTimings());
  return std::shared_ptr<CChannelCore>(core);
}
}  // namespace

CChannel::CChannel() : m_core(NewCore()) { m_postCore.store(m_core.get()); }

CChannel::~CChannel() { Close(); }

std::shared_ptr<CChannelCore> CChannel::Core() const {
  _BaseModule::CMutexLock lock(m_coreLock);
  return m_core;
}

void CChannel::Init(bool popMgrRole, const std::u16string& stubName) {
  try {
    std::shared_ptr<CChannelCore> core = Core();
    if (!core) {
      core = NewCore();
      if (!core) return;
      _BaseModule::CMutexLock lock(m_coreLock);
      m_core = core;
      m_postCore.store(core.get());
    }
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
    if (std::shared_ptr<CChannelCore> core = Core()) core->AddListener(listener);
  } catch (...) {
  }
}

void CChannel::RemoveListener(IChannelListener* listener) {
  if (std::shared_ptr<CChannelCore> core = Core()) core->RemoveListener(listener);
}

int CChannel::PostFrame(const IPC::Message& frame) noexcept {
  CChannelCore* core = m_postCore.load(std::memory_order_acquire);
  return core && core->PostFrame(frame) ? 1 : 0;
}

int CChannel::PostData(int route, uint32_t type, const void* data, int length) noexcept {
  if (!m_postCore.load(std::memory_order_acquire)) return 0;
  IPC::Message frame(route, type, IPC::kFramePriority);
  // A blob that cannot be appended leaves the frame as it was; it goes as it is.
  if (data && length) (void)frame.AppendBlob(data, length);
  return PostFrame(frame);
}

bool CChannel::WaitUntilSent(uint32_t timeoutMs) {
  std::shared_ptr<CChannelCore> core = Core();
  return !core || core->WaitUntilSent(timeoutMs);
}

void CChannel::Close() {
  std::shared_ptr<CChannelCore> core;
  {
    _BaseModule::CMutexLock lock(m_coreLock);
    core.swap(m_core);
  }
  if (!core) return;
  // Producers keep posting to the closing core: it accepts frames until its
  // send thread has ended.
  core->Shutdown();
  _BaseModule::CMutexLock lock(m_coreLock);
  m_postCore.store(nullptr, std::memory_order_release);
  // A post that read the pointer just before finishes on the kept core, which
  // refuses it.
  try {
    m_closedCores.push_back(std::move(core));
  } catch (...) {
    // Out of memory: keep the closed core alive for good rather than free it
    // under a late post.
    new (std::nothrow) std::shared_ptr<CChannelCore>(std::move(core));
  }
}

}  // namespace PopMgr
