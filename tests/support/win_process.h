// Helpers of the Windows tests that start processes: the names of the popup
// manager's and the stubs' windows, paths beside the test program, unique
// names, a named stop event, a child process that is ended by its handle if
// it still runs at the end, reading a child's output file, the line record a
// child writes, and a hung popup manager. The handles have one owner each
// (the owners of the library's Windows half): these objects move, never copy.
#pragma once

#include <windows.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win32/win32_resource.h"
#include "support/wait.h"

namespace wintest {

using PopMgr::plat::win32::UniqueFile;
using PopMgr::plat::win32::UniqueHandle;

// The window class and title of the popup manager.
inline constexpr wchar_t kPopMgrClass[] =
    L"PopMgrWndClassName-78F9CD13-C831-48D7-B90C-3D16C214DADA";
// The window class and title of a stub: this prefix directly followed by the
// stub name.
inline constexpr wchar_t kStubPrefix[] =
    L"PopMgrStubWndClassName_261DDAB1-D618-4BB5-B20B-4FEB0D40C5FD";

inline std::wstring Here() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path, n);
  return dir.substr(0, dir.find_last_of(L"\\/") + 1);
}

inline std::wstring Unique(const std::wstring& stem) {
  static int counter = 0;
  return stem + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
}

inline std::wstring TempFile(const std::wstring& stem) {
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  std::wstring path = std::wstring(dir) + Unique(stem) + L".txt";
  DeleteFileW(path.c_str());
  return path;
}

// The event `name` opened for waiting; none when there is no such event.
inline UniqueHandle OpenWaitEvent(const wchar_t* name) {
  return UniqueHandle(OpenEventW(SYNCHRONIZE, FALSE, name));
}

class NamedEvent {
 public:
  explicit NamedEvent(const wchar_t* stem = L"Local\\popmgr-test-stop")
      : m_name(Unique(stem)), m_handle(CreateEventW(nullptr, TRUE, FALSE, m_name.c_str())) {}
  const std::wstring& Name() const { return m_name; }
  void Set() { SetEvent(m_handle.get()); }

 private:
  std::wstring m_name;
  UniqueHandle m_handle;
};

// A started program of this folder, its standard output in a file when one
// is given; terminated by its handle if still running at the end.
class Process {
 public:
  Process(const std::wstring& exe, const std::wstring& args, const std::wstring& outPath = L"") {
    std::wstring cmd = L"\"" + Here() + exe + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    UniqueFile out, in;
    if (!outPath.empty()) {
      SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
      out.reset(CreateFileW(outPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &sa, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
      in.reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           OPEN_EXISTING, 0, nullptr));
      si.dwFlags = STARTF_USESTDHANDLES;
      si.hStdOutput = out.get();
      si.hStdError = out.get();
      si.hStdInput = in.get();
    }
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, !outPath.empty(), 0, nullptr, nullptr,
                       &si, &pi)) {
      UniqueHandle thread(pi.hThread);
      m_process.reset(pi.hProcess);
    }
  }
  Process(Process&&) = default;
  ~Process() { Kill(); }
  bool Ok() const { return m_process.valid(); }
  void Kill() {
    if (m_process && WaitForSingleObject(m_process.get(), 0) == WAIT_TIMEOUT) {
      TerminateProcess(m_process.get(), 99);
      WaitForSingleObject(m_process.get(), 10000);
    }
  }
  // Exit code, or -1 when it did not end within timeoutMs.
  long WaitExit(DWORD timeoutMs) {
    if (WaitForSingleObject(m_process.get(), timeoutMs) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(m_process.get(), &code);
    return static_cast<long>(code);
  }

 private:
  UniqueHandle m_process;
};

inline std::string ReadAll(const std::wstring& path) {
  std::string bytes;
  UniqueFile f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr));
  if (!f) return bytes;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(f.get(), buffer, sizeof buffer, &got, nullptr) && got) bytes.append(buffer, got);
  return bytes;
}

inline std::vector<std::string> Lines(const std::wstring& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadAll(path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Whether a line of the file is `line`.
inline bool HasLine(const std::wstring& path, const std::string& line) {
  for (const std::string& got : Lines(path))
    if (got == line) return true;
  return false;
}

// Whether a line of the file holds `part`.
inline bool HasLineWith(const std::wstring& path, const std::string& part) {
  for (const std::string& got : Lines(path))
    if (got.find(part) != std::string::npos) return true;
  return false;
}

// Whether the reference popup manager's output says its window is up.
inline bool PeerReady(const std::wstring& out) { return HasLineWith(out, "\"event\":\"ready\""); }

// Waits at most timeoutMs for a line that is `line` (another process writes
// the file).
inline bool WaitForLine(const std::wstring& path, const std::string& line, DWORD timeoutMs) {
  return testsupport::WaitUntil([&] { return HasLine(path, line); },
                                std::chrono::milliseconds(timeoutMs),
                                std::chrono::milliseconds(20));
}

// Waits at most timeoutMs for a line that holds `part`.
inline bool WaitForLineWith(const std::wstring& path, const std::string& part, DWORD timeoutMs) {
  return testsupport::WaitUntil([&] { return HasLineWith(path, part); },
                                std::chrono::milliseconds(timeoutMs),
                                std::chrono::milliseconds(20));
}

// Appends whole lines with one WriteFile each: a line is in the file once the
// call returns, whatever happens to the process afterwards.
class Record {
 public:
  explicit Record(const wchar_t* path)
      : m_file(CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  bool Ok() const { return m_file.valid(); }
  void Line(const std::string& text) {
    const std::string line = text + "\n";
    DWORD written = 0;
    WriteFile(m_file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }

 private:
  UniqueFile m_file;
};

inline LRESULT CALLBACK PlainWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// A popup manager that hangs: its window handles no message until the event
// `stopName` is set or `limitMs` has passed. Prints "hung window ready" once
// the window exists; returns 0, else 2 (event), 3 (class) or 4 (window).
inline int RunHungPopupManager(const wchar_t* stopName, DWORD limitMs) {
  UniqueHandle stop = OpenWaitEvent(stopName);
  if (!stop) return 2;
  WNDCLASSW wc{};
  wc.lpfnWndProc = PlainWindowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kPopMgrClass;
  if (!RegisterClassW(&wc)) return 3;
  HWND hwnd = CreateWindowExW(0, kPopMgrClass, kPopMgrClass, WS_OVERLAPPEDWINDOW, 0, 0, 1, 1,
                              nullptr, nullptr, wc.hInstance, nullptr);
  if (!hwnd) return 4;
  std::printf("hung window ready\n");
  std::fflush(stdout);
  WaitForSingleObject(stop.get(), limitMs);
  DestroyWindow(hwnd);
  return 0;
}

}  // namespace wintest
