// Helpers of the Windows benchmark programs: a microsecond clock, sample
// statistics, child processes ended by their handle, named events, the
// process's memory, and result lines on standard output.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace benchwin {

// QueryPerformanceCounter in microseconds.
double NowUs();

// Percentile (0..100) of the samples; reorders them.
double Percentile(std::vector<double>& samples, double p);
double Median(std::vector<double> samples);

// Prints "key=value" pairs as one line and flushes.
void Result(const std::string& line);
std::string Fixed(double value, int decimals = 3);
// " NAME=median NAME_min=min NAME_max=max" of the samples.
std::string MedianMinMax(const std::string& name, const std::vector<double>& samples,
                         int decimals = 3);

// The folder of this executable, with a trailing backslash.
std::wstring Here();
std::wstring Unique(const std::wstring& stem);

// A child process of this program; terminated by its handle at the end if it
// is still running.
class Child {
 public:
  // stdout/stderr go to outPath (created), stdin is empty.
  Child(const std::wstring& commandLine, const std::wstring& outPath);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool ok() const { return m_process != nullptr; }
  void Kill();
  bool Exited(DWORD timeoutMs);

 private:
  HANDLE m_process = nullptr;
};

class NamedEvent {
 public:
  explicit NamedEvent(const std::wstring& stem);
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;
  const std::wstring& name() const { return m_name; }
  void Set() { SetEvent(m_handle); }

 private:
  std::wstring m_name;
  HANDLE m_handle;
};

// Waits, bounded, for a top-level window of this class and title.
HWND WaitForWindow(const wchar_t* cls, DWORD timeoutMs);

struct Memory {
  // PagefileUsage of GetProcessMemoryInfo: the private bytes of Windows.
  // Wine fills it with the process's anonymous memory (and leaves
  // PrivateUsage at 0).
  double privateBytes = -1;
  // Committed private regions (VirtualQuery). Wine commits whole thread
  // stacks, Windows only the pages in use.
  double committedBytes = -1;
};
Memory ReadMemory();

}  // namespace benchwin
