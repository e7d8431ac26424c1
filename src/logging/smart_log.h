// The module's file logger and its two printf-style entry points:
//   SmartLogW(u"start register client [%s] = %d", id, stage);
//   SmartLogA("%s", text);
// The format must be a literal; its arguments are checked against it at
// compile time (see log_format.h). Logging is off until CSmartLogger::Init
// finds the marker file; when on, each call appends one time-stamped line to
// the log file at once (opened, written and closed per line).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/locker.h"
#include "base/thread_annotations.h"
#include "logging/log_format.h"

// One process-wide file logger.
class CSmartLogger {
 public:
  CSmartLogger();
  CSmartLogger(const CSmartLogger&) = delete;
  CSmartLogger& operator=(const CSmartLogger&) = delete;
  virtual ~CSmartLogger();

  // Sets g_bLogOn to whether folder\PopMgr.log.on exists and sets the
  // default path folder\<host>_popmgr.log. An empty folder switches logging
  // off and leaves the path empty.
  void Init(const std::u16string& folder);
  // Stores the path; deletes an existing file larger than 1 GiB.
  void SetLogFile(const std::u16string& path);
  // Stamps `text` with the local time and queues it; returns the number of
  // lines pending afterwards.
  int AddLine(const std::u16string& text);
  // Writes the pending lines (after the start header, once per process);
  // 1 when the file could be opened. The list is emptied in every case.
  int Flush();
  void Clear();

  std::u16string LogPath() const;

 private:
  mutable _BaseModule::CCriticalSection m_lock;
  // Timestamped, oldest first.
  std::vector<std::u16string> m_pendingLines POPMGR_GUARDED_BY(m_lock);
  std::u16string m_logPath POPMGR_GUARDED_BY(m_lock);
  int32_t m_firstWrite POPMGR_GUARDED_BY(m_lock) = 1;  // 1 until the start header is written
};

extern CSmartLogger g_SmartLogger;

// The log switch; set only by CSmartLogger::Init.
extern std::atomic<int32_t> g_bLogOn;

namespace PopMgr::smartlog {

// Longest message in characters; a longer one is dropped whole.
constexpr size_t kMaxMessageChars = 511;

void LogW(const char16_t* fmt, const logfmt::Arg* args, size_t count) noexcept;
void LogA(const char* fmt, const logfmt::Arg* args, size_t count) noexcept;

template <class F, class... A>
inline void EntryW(F f, const char16_t* fmt, const A&... args) {
  static_assert(logfmt::CheckFormatFor<char16_t, A...>(f()) != logfmt::FormatError::kBadSpec,
                "SmartLogW: unsupported conversion in the format");
  static_assert(logfmt::CheckFormatFor<char16_t, A...>(f()) != logfmt::FormatError::kTooFewArgs,
                "SmartLogW: fewer arguments than conversions");
  static_assert(logfmt::CheckFormatFor<char16_t, A...>(f()) != logfmt::FormatError::kTooManyArgs,
                "SmartLogW: more arguments than conversions");
  static_assert(logfmt::CheckFormatFor<char16_t, A...>(f()) != logfmt::FormatError::kTypeMismatch,
                "SmartLogW: an argument does not match its conversion");
  if (g_bLogOn.load(std::memory_order_relaxed) == 0) return;
  const logfmt::Arg list[sizeof...(A) + 1] = {logfmt::MakeArg(args)..., logfmt::Arg()};
  LogW(fmt, list, sizeof...(A));
}

template <class F, class... A>
inline void EntryA(F f, const char* fmt, const A&... args) {
  static_assert(logfmt::CheckFormatFor<char, A...>(f()) != logfmt::FormatError::kBadSpec,
                "SmartLogA: unsupported conversion in the format");
  static_assert(logfmt::CheckFormatFor<char, A...>(f()) != logfmt::FormatError::kTooFewArgs,
                "SmartLogA: fewer arguments than conversions");
  static_assert(logfmt::CheckFormatFor<char, A...>(f()) != logfmt::FormatError::kTooManyArgs,
                "SmartLogA: more arguments than conversions");
  static_assert(logfmt::CheckFormatFor<char, A...>(f()) != logfmt::FormatError::kTypeMismatch,
                "SmartLogA: an argument does not match its conversion");
  if (g_bLogOn.load(std::memory_order_relaxed) == 0) return;
  const logfmt::Arg list[sizeof...(A) + 1] = {logfmt::MakeArg(args)..., logfmt::Arg()};
  LogA(fmt, list, sizeof...(A));
}

}  // namespace PopMgr::smartlog

#define SmartLogW(...) \
  ::PopMgr::smartlog::EntryW([] { return POPMGR_FMT_FIRST(__VA_ARGS__); }, __VA_ARGS__)
#define SmartLogA(...) \
  ::PopMgr::smartlog::EntryA([] { return POPMGR_FMT_FIRST(__VA_ARGS__); }, __VA_ARGS__)
