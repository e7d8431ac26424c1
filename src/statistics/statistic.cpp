#include "statistics/statistic.h"

#include <cstdio>
#include <new>
#include <vector>

#include "machine_id/hardware_adapters.h"
#include "machine_id/mid.h"
#include "machine_id/mid2.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/random.h"
#include "product/file_version.h"
#include "product/product.h"
#include "statistics/stat_url.h"

namespace PopMgr {
namespace {

constexpr uint32_t kMidBufferUnits = 260;
constexpr char16_t kStatSection[] = u"statistic";
constexpr char16_t kStatRandKey[] = u"stat_rand";

// Stops at `capacity`, so a buffer filled without a terminator is not read past its end.
std::u16string TextUpToNull(const char16_t* buffer, size_t capacity) {
  size_t n = 0;
  while (n < capacity && buffer[n]) ++n;
  return std::u16string(buffer, n);
}

std::u16string Decimal(long long v) {
  // Room for the longest 64-bit value: a sign, 19 digits and the null take 21.
  char text[24];
  std::snprintf(text, sizeof(text), "%lld", v);
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

size_t Length(const char16_t* s) { return std::char_traits<char16_t>::length(s); }

}  // namespace

// ---- CStatisticImpl ----

bool CStatisticImpl::Init(int32_t levels, const char16_t* type, const char16_t* urlTemplate) {
  _BaseModule::CAutoLocker lock(&m_lock);
  // Concurrent first calls queue on the lock; those that come after a successful one leave here.
  if (m_levels.load(std::memory_order_acquire) >= 0) return true;
  if (levels < 0) {
    // The stored value is still negative, so the reporter counts as uninitialised and a later call
    // can succeed.
    m_levels.store(levels, std::memory_order_release);
    return false;
  }
  if (type) m_defaultType = type;
  m_urlTemplate = urlTemplate ? std::u16string(urlTemplate) : GetStatisticUrl(levels);
  FillBaseInfo(levels);

  // The sampling number is drawn once per machine and user and kept in the
  // product's settings file. Without a product there is no file to keep it in.
  std::u16string settings = GetProductConfigFile(levels);
  m_statRand = settings.empty() ? 0 : plat::ProfileInt(settings, kStatSection, kStatRandKey, 0);
  if (m_statRand == 0) {
    plat::SeedRandom(plat::TickCount());
    // A remainder of 0 to 99 becomes 1 to 100, which keeps a drawn number apart from the 0 that
    // means none was stored.
    m_statRand = plat::NextRandom() % 100 + 1;
    if (!settings.empty())
      plat::WriteProfileText(settings, kStatSection, kStatRandKey, Decimal(m_statRand));
  }
  m_levels.store(levels, std::memory_order_release);
  return true;
}

void CStatisticImpl::FillBaseInfo(int32_t levels) {
  // The emptiness checks keep what an earlier Init collected before it threw; only the missing
  // values are fetched again.
  if (m_mid.empty()) {
    char16_t buffer[kMidBufferUnits] = {};
    GetMID(buffer, kMidBufferUnits);
    m_mid = TextUpToNull(buffer, kMidBufferUnits);
  }
  if (m_mid2.empty()) {
    char16_t buffer[kMidBufferUnits] = {};
    // On failure the id stays empty and "{mid2}" is replaced by nothing; reports still go out.
    if (GetMID2(buffer, static_cast<int>(kMidBufferUnits)) == kSOk)
      m_mid2 = TextUpToNull(buffer, kMidBufferUnits);
  }
  if (m_app.empty()) m_app = GetProductShortCode(levels);
  if (m_appver.empty()) m_appver = GetViewerVersion(levels);
  if (m_pid.empty()) m_pid = GetProductPid(levels);
  if (m_modver.empty()) {
    std::u16string library = plat::ModuleFilePath();
    if (!library.empty()) {
      std::u16string version;
      GetFileVersionString(library, &version);
      m_modver = version;
    }
  }
}

int CStatisticImpl::SendStat(uint32_t rate, const char16_t* action, const char16_t* type,
                             const char16_t* urlTemplate, bool async, const char16_t* suffix,
                             StatCallback callback) {
  // m_levels first: once it is non-negative every other member is fixed.
  if (m_levels.load(std::memory_order_acquire) < 0 || !action) return 0;
  if (rate < static_cast<uint32_t>(m_statRand)) return 0;

  std::u16string url = urlTemplate ? std::u16string(urlTemplate) : m_urlTemplate;
  std::u16string actionText;
  if (rate == 100) {
    actionText = action;
  } else {
    actionText = Decimal(static_cast<int32_t>(rate)) + u"per_" + action;
  }
  const std::u16string typeText = type ? std::u16string(type) : m_defaultType;
  const std::pair<const char16_t*, const std::u16string*> values[] = {
      {u"{type}", &typeText},   {u"{action}", &actionText}, {u"{appver}", &m_appver},
      {u"{modver}", &m_modver}, {u"{mid}", &m_mid},         {u"{mid2}", &m_mid2},
      {u"{pid}", &m_pid},       {u"{app}", &m_app},
  };
  for (const auto& [placeholder, value] : values)
    ReplacePlaceholder(&url, placeholder, EncodeQueryValue(*value));
  if (suffix) url += suffix;
  return Send(url.c_str(), async, std::move(callback));
}

int CStatisticImpl::Send(const char16_t* url, bool async, StatCallback callback) {
  // A cached copy could otherwise answer the download without a request reaching the server.
  if (url) plat::RemoveFromUrlCache(url);
  return Download(url, nullptr, async, std::move(callback));
}

int CStatisticImpl::Download(const char16_t* url, const char16_t* file, bool async,
                             StatCallback callback) {
  if (!url) return 0;
  if (!async) {
    DoDownload(url, file, std::move(callback));
    return 1;
  }
  // The thread may outlive the caller's strings, such as the local URL in SendStat, so the task
  // carries its own copies.
  std::unique_ptr<ReportTask> task(new (std::nothrow) ReportTask);
  size_t urlUnits = Length(url);
  if (task) task->url.reset(new (std::nothrow) char16_t[urlUnits + 1]);
  if (!task || !task->url) return 1;  // the report is lost
  task->owner = this;
  std::char_traits<char16_t>::copy(task->url.get(), url, urlUnits + 1);
  if (file) {
    size_t n = Length(file);
    // A longer path is cut to 519 units; the zero-filled array supplies the terminator.
    if (n > kReportFileUnits - 1) n = kReportFileUnits - 1;
    std::char_traits<char16_t>::copy(task->file, file, n);
  }
  task->deleteWhenDone = 1;
  task->callback = std::move(callback);

  CSimpleThread thread(&StatThreadProc);
  // Until Start succeeds the task belongs to this function, which frees it on failure. Afterwards
  // the thread may already have deleted it, so release() only forgets the pointer and nothing here
  // may touch the task.
  if (thread.Start(task.get())) task.release();  // the thread frees it
  thread.CloseHandle();
  return 1;
}

void CStatisticImpl::DoDownload(const char16_t* url, const char16_t* file, StatCallback callback) {
  bool ok = false;
  if (url && *url) {
    if (file && *file) {
      ok = plat::UrlDownloadToFile(url, file) >= 0;
    } else {
      std::u16string cacheFile;
      if (plat::UrlDownloadToCacheFile(url, &cacheFile) >= 0) {
        if (!cacheFile.empty()) plat::DeleteFileAt(cacheFile);
        ok = true;
      }
    }
  }
  // The lock keeps callbacks from overlapping each other or an Init, so a slow callback holds up
  // both. Before a successful Init the callback is dropped, even if the download worked.
  if (callback && m_levels.load(std::memory_order_acquire) >= 0) {
    _BaseModule::CAutoLocker lock(&m_lock);
    callback(ok);
  }
}

// ---- CStatistic ----

// No exception leaves the reporter: its caller is the stub's initialisation.
// An Init that throws leaves the reporter uninitialised, so a later call
// tries again; a report that throws is lost.
bool CStatistic::Init(int32_t levels, const char16_t* type, const char16_t* urlTemplate) noexcept {
  try {
    return m_impl && m_impl->Init(levels, type, urlTemplate);
  } catch (...) {
    return false;
  }
}

int CStatistic::Report(const char16_t* action, const char16_t* suffix, bool async,
                       const char16_t* type, const char16_t* urlTemplate) noexcept {
  if (!m_impl) return 0;
  try {
    return m_impl->SendStat(100, action, type, urlTemplate, async, suffix, StatCallback());
  } catch (...) {
    return 0;
  }
}

CStatistic* GetStatisticInstance() { return CStatistic::Instance(); }

// ---- report threads ----

bool CSimpleThread::Start(void* arg) {
  // An open handle means a thread was already started, so a second Start is refused instead of
  // overwriting the handle.
  if (m_handle.valid() || !m_routine) return false;
  m_handle = plat::StartLibraryThread(m_routine, arg);
  if (!m_handle.valid()) return false;
  m_threadId = m_handle.id();
  return true;
}

bool IsMachineConnected() {
  uint32_t flags = 0;
  if (plat::InternetGetConnectedState(&flags) &&
      (flags & (plat::kConnectionModem | plat::kConnectionLan | plat::kConnectionProxy)))
    return true;
  // Reached also when the system reports a connection but none of the three kinds; one adapter
  // with a gateway then settles it.
  std::vector<AdapterRecord> adapters;
  try {
    if (!ReadAdaptersInfo(&adapters)) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (const AdapterRecord& adapter : adapters) {
    if (!adapter.gateway.empty()) return true;
  }
  return false;
}

uint32_t StatThreadProc(void* param) noexcept {
  // Takes ownership first, so the task is freed on every way out, an exception included.
  std::unique_ptr<ReportTask> task(static_cast<ReportTask*>(param));
  if (!task) return 0;
  try {
    // Without a connection the report is dropped: there is no retry and the callback is not told.
    // Synchronous downloads skip this check.
    if (task->url && task->url[0] && IsMachineConnected())
      task->owner->DoDownload(task->url.get(), task->file, std::move(task->callback));
  } catch (...) {
    // A throwing callback or allocation ends this report only.
  }
  return 0;
}

}  // namespace PopMgr
