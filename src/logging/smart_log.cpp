#include "logging/smart_log.h"

#include <google/protobuf/stubs/logging.h>

#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/fs.h"
#include "text/path.h"
#include "text/text.h"

CSmartLogger g_SmartLogger;
std::atomic<int32_t> g_bLogOn{0};

namespace PopMgr {
namespace {

constexpr uint64_t kMaxLogFileBytes = 1073741824;  // 1 GiB; larger files start afresh
constexpr size_t kMaxPendingLines = 100;

std::u16string Timestamp() {
  plat::LocalTime t = plat::GetLocalTime();
  std::u16string s;
  PopMgrFormat(&s, u"%04d-%02d-%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour, t.minute,
               t.second);
  return s;
}

// ASCII, with one "?" for each character outside it (a surrogate pair is one
// character).
std::string AsciiBytes(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i += Utf16CharUnits(text, i))
    out += text[i] < 0x80 ? static_cast<char>(text[i]) : '?';
  return out;
}

// The file's bytes for one piece of text: code page 936, each LF as CR LF
// (what a text-mode stream of the "chs" locale writes), without touching the
// process's locale. Where code page 936 is not installed, ASCII.
std::string FileBytes(const std::u16string& text) {
  std::u16string crlf;
  crlf.reserve(text.size() + 8);
  for (char16_t c : text) {
    if (c == u'\n') crlf += u'\r';
    crlf += c;
  }
  std::string bytes = plat::WideToMultiByte(plat::kCodePageGbk, crlf);
  if (bytes.empty() && !crlf.empty()) bytes = AsciiBytes(crlf);
  return bytes;
}

const char* ProtobufLevelName(google::protobuf::LogLevel level) {
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      return "INFO";
    case google::protobuf::LOGLEVEL_WARNING:
      return "WARNING";
    case google::protobuf::LOGLEVEL_ERROR:
      return "ERROR";
    default:
      return "FATAL";
  }
}

// The protobuf runtime's reports (an invalid UTF-8 string field, a failed
// parse) go to the log, never to the host's standard error. The source
// location is left out: it names a file of the build machine. A long report
// is cut to fit one line.
void ReportProtobufMessage(google::protobuf::LogLevel level, const char* /*filename*/, int /*line*/,
                           const std::string& message) noexcept {
  try {
    constexpr size_t kMaxReportBytes = 400;
    const std::string text = message.substr(0, kMaxReportBytes);
    SmartLogA("[libprotobuf %s] %s", ProtobufLevelName(level), text.c_str());
  } catch (...) {
  }
}

// Installed when the library is loaded, before any thread of it runs.
const bool g_protobufReportsToLog = (google::protobuf::SetLogHandler(&ReportProtobufMessage), true);

}  // namespace
}  // namespace PopMgr

// The logger and its switch are global names; what they use lives in PopMgr.
using namespace PopMgr;

CSmartLogger::CSmartLogger() = default;

// Pending lines are dropped, never written, at unload. Once the process's
// logger is gone, later log calls (from other static destructors) must not
// reach it, so the switch goes off with it.
CSmartLogger::~CSmartLogger() {
  if (this == &g_SmartLogger) g_bLogOn.store(0);
}

void CSmartLogger::Init(const std::u16string& folder) {
  bool on = !folder.empty() && plat::PathExists(JoinPath(folder, u"PopMgr.log.on"));
  g_bLogOn.store(on ? 1 : 0);
  std::u16string name = ReplaceExtension(FileNamePart(plat::ExecutableFilePath()), u"_popmgr.log");
  _BaseModule::CAutoLocker lock(&m_lock);
  m_logPath = folder.empty() ? std::u16string() : JoinPath(folder, name);
}

void CSmartLogger::SetLogFile(const std::u16string& path) {
  _BaseModule::CAutoLocker lock(&m_lock);
  m_logPath = path;
  if (m_logPath.empty() || !plat::PathExists(m_logPath)) return;
  uint64_t size = 0;
  if (!plat::FileSizeExclusive(m_logPath, &size)) return;  // held elsewhere: kept
  if (size > kMaxLogFileBytes) plat::DeleteFileAt(m_logPath);
}

int CSmartLogger::AddLine(const std::u16string& text) {
  _BaseModule::CAutoLocker lock(&m_lock);
  std::u16string line = Timestamp();
  line += text;
  if (!text.empty() && text.back() != u'\n') line += u'\n';
  m_pendingLines.push_back(std::move(line));
  if (m_pendingLines.size() > kMaxPendingLines) Flush();
  return static_cast<int>(m_pendingLines.size());
}

int CSmartLogger::Flush() {
  _BaseModule::CAutoLocker lock(&m_lock);
  int result = 0;
  std::u16string folder = m_logPath;
  if (!m_logPath.empty() && RemoveLastComponent(&folder) && !folder.empty()) {
    // Opening the file is what proves its folder exists: a folder lookup
    // costs a tenth of the whole append, once per line. Only an open that
    // fails makes the folder (with its parents) and tries again.
    plat::AppendFile file = plat::AppendFile::Open(m_logPath);
    if (!file.valid() && !plat::FolderExists(folder) && plat::CreateFolderTree(folder))
      file = plat::AppendFile::Open(m_logPath);
    if (file.valid()) {
      std::string bytes;
      if (m_firstWrite) {
        bytes += FileBytes(u"\r\n================== Start Log:" + Timestamp() +
                           u" ==================\n");
        m_firstWrite = 0;
      }
      for (const std::u16string& line : m_pendingLines) bytes += FileBytes(line);
      file.Write(bytes.data(), bytes.size());
      file.Close();
      result = 1;
    }
  }
  Clear();
  return result;
}

void CSmartLogger::Clear() {
  _BaseModule::CAutoLocker lock(&m_lock);
  m_pendingLines.clear();
}

std::u16string CSmartLogger::LogPath() const {
  _BaseModule::CAutoLocker lock(&m_lock);
  return m_logPath;
}

namespace PopMgr::smartlog {

// A line that cannot be built or written (out of memory) is lost; the caller
// never sees the failure.
void LogW(const char16_t* fmt, const logfmt::Arg* args, size_t count) noexcept {
  if (g_bLogOn.load(std::memory_order_relaxed) == 0) return;
  try {
    std::u16string text;
    if (!logfmt::FormatChecked(&text, kMaxMessageChars, fmt, args, count)) return;
    g_SmartLogger.AddLine(text);
    if (g_bLogOn.load(std::memory_order_relaxed) != 0) g_SmartLogger.Flush();
  } catch (...) {
  }
}

void LogA(const char* fmt, const logfmt::Arg* args, size_t count) noexcept {
  if (g_bLogOn.load(std::memory_order_relaxed) == 0) return;
  try {
    std::string text;
    if (!logfmt::FormatChecked(&text, kMaxMessageChars, fmt, args, count)) return;
    g_SmartLogger.AddLine(plat::MultiByteToWide(plat::kCodePageThreadAnsi, text));
    if (g_bLogOn.load(std::memory_order_relaxed) != 0) g_SmartLogger.Flush();
  } catch (...) {
  }
}

}  // namespace PopMgr::smartlog
