// Helpers of the Windows benchmark programs: a microsecond clock, sample
// statistics, the process's memory, and result lines on standard output.
// Child processes, named events and the window names come from the tests'
// support/win_process.h.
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
