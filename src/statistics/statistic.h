// The statistics reporter: tells the product's statistics endpoint that
// something happened, as one HTTP GET request built from a URL template with
// "{name}" placeholders. Reports normally go out on a short-lived detached
// thread, only when the machine looks connected; the reply is never read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "base/locker.h"
#include "base/singleton.h"
#include "base/thread_annotations.h"
#include "platform/report_thread.h"

namespace PopMgr {

// Told whether a download succeeded.
using StatCallback = std::function<void(bool success)>;

// Values of the placeholders, filled once and reused for every report.
struct CStatisticBaseInfo {
  std::u16string m_mid;     // "{mid}": the machine id
  std::u16string m_mid2;    // "{mid2}": the version-2 machine id
  std::u16string m_pid;     // "{pid}": the product's "PID" registry string
  std::u16string m_modver;  // "{modver}": file version of this library
  std::u16string m_app;     // "{app}": the product's short code
  std::u16string m_appver;  // "{appver}": file version of the product's viewer
};

class CStatisticImpl : public CStatisticBaseInfo {
 public:
  CStatisticImpl() = default;
  CStatisticImpl(const CStatisticImpl&) = delete;
  CStatisticImpl& operator=(const CStatisticImpl&) = delete;

  // Removes the URL from the internet cache, then Download without a file.
  virtual int Send(const char16_t* url, bool async, StatCallback callback);
  // 0 when `url` is null (the callback is dropped); otherwise starts the
  // download on a detached thread (async) or runs it here, and returns 1.
  virtual int Download(const char16_t* url, const char16_t* file, bool async,
                       StatCallback callback);

  // Only the first call with a non-negative `levels` counts; later calls
  // return true and change nothing. False for a negative `levels`.
  bool Init(int32_t levels, const char16_t* type, const char16_t* urlTemplate);
  // Builds the URL and hands it to Send. 0 when refused: the rate is below
  // the sampling number, the reporter is not initialised or `action` is null.
  int SendStat(uint32_t rate, const char16_t* action, const char16_t* type,
               const char16_t* urlTemplate, bool async, const char16_t* suffix,
               StatCallback callback);
  // Fetches the URL (to `file`, or through the cache and then deleting the
  // cache file) and tells the callback under m_lock.
  void DoDownload(const char16_t* url, const char16_t* file, StatCallback callback);

  uint32_t StatRand() const { return static_cast<uint32_t>(m_statRand); }
  int32_t Levels() const { return m_levels.load(std::memory_order_acquire); }
  const std::u16string& UrlTemplate() const { return m_urlTemplate; }
  const std::u16string& DefaultType() const { return m_defaultType; }

 protected:
  ~CStatisticImpl() = default;

 private:
  // Fills every base-info member that is still empty; Init's part.
  void FillBaseInfo(int32_t levels) POPMGR_REQUIRES(m_lock);

  int32_t m_statRand = 0;  // sampling number, compared as unsigned; 0 until Init
  // Set last by the first successful Init, after every other member: a
  // report that sees it non-negative sees them complete.
  std::atomic<int32_t> m_levels{-1};
  std::u16string m_urlTemplate;          // used when a report names no template
  std::u16string m_defaultType;          // "{type}" when a report names none
  _BaseModule::CCriticalSection m_lock;  // initialisation and completion callbacks
};

// The process-wide holder of the reporter (CSingletonT<CStatistic>::Instance,
// never destroyed).
class CStatistic : public _BaseModule::CSingletonT<CStatistic> {
 public:
  // With a new implementation; none when it cannot be allocated.
  CStatistic() : m_impl(new (std::nothrow) CStatisticImpl()) {}
  explicit CStatistic(CStatisticImpl* impl) : m_impl(impl) {}

  // CStatisticImpl::Init; false without an implementation or when it threw.
  bool Init(int32_t levels, const char16_t* type, const char16_t* urlTemplate) noexcept;
  // SendStat with the rate 100 and no callback; 0 without an implementation
  // or when it threw.
  int Report(const char16_t* action, const char16_t* suffix, bool async, const char16_t* type,
             const char16_t* urlTemplate) noexcept;

  CStatisticImpl* Impl() const { return m_impl; }

 private:
  CStatisticImpl* m_impl;
};

// The holder and its implementation, created on first use and never
// destroyed; null when the holder cannot be allocated.
CStatistic* GetStatisticInstance();

// Capacity of ReportTask::file in UTF-16 units, the null included.
constexpr size_t kReportFileUnits = 520;

// What one report thread is handed; the thread frees it.
struct ReportTask {
  CStatisticImpl* owner = nullptr;
  std::unique_ptr<char16_t[]> url;       // null-terminated copy
  char16_t file[kReportFileUnits] = {};  // empty: fetch through the internet cache
  int32_t deleteWhenDone = 1;
  StatCallback callback;  // may be empty
};

// A thread started from a routine; the thread runs detached once the handle
// is closed.
class CSimpleThread {
 public:
  explicit CSimpleThread(plat::ThreadRoutine routine) : m_routine(routine) {}
  CSimpleThread(const CSimpleThread&) = delete;
  CSimpleThread& operator=(const CSimpleThread&) = delete;
  virtual ~CSimpleThread() = default;  // closes the handle if one is open

  // Starts the routine on `arg` with the default stack size.
  bool Start(void* arg);
  void CloseHandle() { m_handle.Close(); }
  uint32_t ThreadId() const { return m_threadId; }  // 0xFFFFFFFF while none

 private:
  plat::ThreadHandle m_handle;
  uint32_t m_threadId = 0xFFFFFFFFu;
  plat::ThreadRoutine m_routine;
};

// Whether the machine looks connected: the system reports a modem, LAN or
// proxy connection, or some adapter has a default gateway.
bool IsMachineConnected();

// Body of a report thread: downloads the task's URL when connected, then
// frees the task. Exit code 0.
uint32_t StatThreadProc(void* task) noexcept;

}  // namespace PopMgr
