/*
 * Supplies timing, sample statistics, window polling and memory readings to the Windows benchmark
 * programs. MedianMinMax gets its median through Percentile and its digits through Fixed, and
 * returns text that reaches standard output only when passed to Result.
 */
#include "bench_common.h"

#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace benchwin {

double NowUs() {
  static const double perUs = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart) / 1e6;
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) / perUs;
}

double Percentile(std::vector<double>& samples, double p) {
  if (samples.empty()) return 0;
  // Nearest rank, which takes the upper middle of an even count: 4 samples at p = 50 give 0.5 * 3
  // + 0.5 = 2, so index 2.
  const size_t k = static_cast<size_t>(p / 100.0 * static_cast<double>(samples.size() - 1) + 0.5);
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k),
                   samples.end());
  return samples[k];
}

// Taking the vector by value keeps the caller's order intact, since Percentile reorders its
// argument.
double Median(std::vector<double> samples) { return Percentile(samples, 50); }

std::string MedianMinMax(const std::string& name, const std::vector<double>& samples,
                         int decimals) {
  if (samples.empty()) return " " + name + "=0";
  const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
  return " " + name + "=" + Fixed(Median(samples), decimals) + " " + name +
         "_min=" + Fixed(*low, decimals) + " " + name + "_max=" + Fixed(*high, decimals);
}

void Result(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

HWND WaitForWindow(const wchar_t* cls, DWORD timeoutMs) {
  const DWORD start = GetTickCount();
  for (;;) {
    if (HWND w = FindWindowW(cls, cls)) return w;
    // Unsigned subtraction keeps the elapsed time right when the tick count wraps past zero.
    if (GetTickCount() - start > timeoutMs) return nullptr;
    Sleep(20);
  }
}

Memory ReadMemory() {
  Memory m;
  PROCESS_MEMORY_COUNTERS_EX pmc{};
  pmc.cb = sizeof(pmc);
  // If this call fails, privateBytes keeps its initial -1.
  if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc),
                           sizeof(pmc)))
    m.privateBytes = static_cast<double>(pmc.PagefileUsage);
  double committed = 0;
  MEMORY_BASIC_INFORMATION info;
  // Walks the address space region by region from null until VirtualQuery fails past the last
  // address it can describe.
  for (const char* p = nullptr; VirtualQuery(p, &info, sizeof info) == sizeof info;) {
    if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE)
      committed += static_cast<double>(info.RegionSize);
    const char* next = static_cast<const char*>(info.BaseAddress) + info.RegionSize;
    // An address that does not advance, as after wrapping at the top, would otherwise restart the
    // walk forever.
    if (next <= p) break;
    p = next;
  }
  m.committedBytes = committed;
  return m;
}

}  // namespace benchwin
