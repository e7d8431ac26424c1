// bench-module: module-level figures over the real Windows facilities, with
// the logger and the machine-id code linked in.
//
//   bench-module log ROUNDS LINES
//       lines per second of SmartLogW with logging on (marker file present),
//       against a bare loop that opens, appends one line of the same length
//       to and closes a file in the same folder; one line of each in turn.
//   bench-module mid ROUNDS CALLS
//       the cached path of GetMID's id and of the version-2 id against one
//       registry read (open, query, close) of the cached value.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_common.h"
#include "logging/smart_log.h"
#include "machine_id/mid.h"
#include "machine_id/mid2.h"
#include "machine_id/os_version.h"
#include "platform/fs.h"
#include "platform/security.h"
#include "product/product.h"

using namespace PopMgr;

namespace {

using namespace benchwin;

std::wstring W(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

// ---- logging ----------------------------------------------------------------

int Log(int rounds, int lines) {
  const std::wstring appdata = W(plat::AppDataFolder());
  if (appdata.empty()) return 2;
  const std::wstring product =
      PopMgr::IsViewerPresent() ? L"Vistra" : L"S-9DAD19F1-152D-4144-AEE5-2B4B4259C8BF";
  const std::wstring markerFolder = appdata + L"\\" + product + L"\\Log";
  plat::CreateFolderTree(std::u16string(markerFolder.begin(), markerFolder.end()));
  const std::wstring marker = markerFolder + L"\\PopMgr.log.on";
  HANDLE m = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (m == INVALID_HANDLE_VALUE) return 3;
  CloseHandle(m);

  const std::wstring folder = appdata + L"\\bench-log\\Log";
  plat::CreateFolderTree(std::u16string(folder.begin(), folder.end()));
  const std::wstring logPath = folder + L"\\bench_PopMgrStub.log";
  const std::wstring barePath = folder + L"\\bench_bare.log";
  DeleteFileW(logPath.c_str());
  DeleteFileW(barePath.c_str());
  g_SmartLogger.Init(std::u16string(markerFolder.begin(), markerFolder.end()));
  g_SmartLogger.SetLogFile(std::u16string(logPath.begin(), logPath.end()));
  if (g_bLogOn.load() == 0) {
    Result("error what=logging-off");
    return 4;
  }

  const std::u16string key = u"bench.client";
  // The line the logger writes for the same call, as the bare loop writes it.
  const std::string line =
      "2026-01-01 00:00:00 post event to popmgr client=bench.client, event=1000\r\n";
  std::vector<double> loggerLps, bareLps, ratios;
  auto logOne = [&](int i) {
    SmartLogW(u"post event to popmgr client=%s, event=%lu", key,
              static_cast<unsigned long>(1000 + i % 9000));
  };
  auto bareOne = [&] {
    HANDLE f = CreateFileW(barePath.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    if (f != INVALID_HANDLE_VALUE) {
      WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
      CloseHandle(f);
    }
  };
  for (int round = 0; round <= rounds; ++round) {
    // One line each in turn, so that a change in the machine's load hits
    // both alike.
    double loggerUs = 0, bareUs = 0;
    for (int i = 0; i < lines; ++i) {
      const double t0 = NowUs();
      logOne(i);
      const double t1 = NowUs();
      bareOne();
      const double t2 = NowUs();
      loggerUs += t1 - t0;
      bareUs += t2 - t1;
    }
    if (round == 0) continue;
    loggerLps.push_back(lines / (loggerUs / 1e6));
    bareLps.push_back(lines / (bareUs / 1e6));
    ratios.push_back(loggerLps.back() / bareLps.back());
  }
  WIN32_FILE_ATTRIBUTE_DATA a{}, b{};
  GetFileAttributesExW(logPath.c_str(), GetFileExInfoStandard, &a);
  GetFileAttributesExW(barePath.c_str(), GetFileExInfoStandard, &b);
  Result("log_on lines=" + std::to_string(lines) + " logger_lps=" + Fixed(Median(loggerLps), 0) +
         " bare_lps=" + Fixed(Median(bareLps), 0) + MedianMinMax("ratio", ratios) + " rounds=" +
         std::to_string(rounds) + " logger_file_bytes=" + std::to_string(a.nFileSizeLow) +
         " bare_file_bytes=" + std::to_string(b.nFileSizeLow));
  DeleteFileW(marker.c_str());
  return 0;
}

// ---- machine ids --------------------------------------------------------------

// One read of a cached value: open the key, query the value, close.
bool ReadValueOnce(const wchar_t* path, REGSAM view, const wchar_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS)
    return false;
  BYTE buffer[1024];
  DWORD size = sizeof buffer, type = 0;
  const LONG rc = RegQueryValueExW(key, name, nullptr, &type, buffer, &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

template <class F>
double TimeCallsUs(int calls, F f) {
  const double t0 = NowUs();
  for (int i = 0; i < calls; ++i) f();
  return (NowUs() - t0) / calls;
}

int Mid(int rounds, int calls) {
  // First calls compute from the hardware and store the ids.
  double t0 = NowUs();
  char16_t wide[260] = {};
  GetMID(wide, 260);
  const double firstMidMs = (NowUs() - t0) / 1e3;
  t0 = NowUs();
  std::u16string id2;
  PopMgr::ComputeMID2(&id2);
  const double firstMid2Ms = (NowUs() - t0) / 1e3;
  char id[260] = {};
  std::u16string cached2;
  int isGuid = 0;
  if (!ReadCachedMID(id, sizeof id) || !PopMgr::ReadCachedMID2(&cached2, &isGuid)) {
    Result("error what=no-cached-ids");
    return 2;
  }
  const plat::TokenElevationResult token = plat::QueryProcessElevation();
  // An elevated process recomputes the version-2 id every time; the cached
  // path is the one of a process without elevation.
  const bool mid2Cached = token.known && !token.elevated;

  std::vector<double> midRatio, mid2Ratio, readUs, midUs, mid2Us;
  for (int round = 0; round <= rounds; ++round) {
    const double read =
        TimeCallsUs(calls, [] { ReadValueOnce(L"Software\\Corvid2\\Renova", 0, L"mid"); });
    const double mid = TimeCallsUs(calls, [] {
      char out[260];
      ComputeMID(out, sizeof out);
    });
    const double read2 =
        TimeCallsUs(calls, [] { ReadValueOnce(L"SOFTWARE\\ComCorvid", KEY_WOW64_32KEY, L"m2"); });
    const double mid2 = TimeCallsUs(calls, [mid2Cached] {
      std::u16string out;
      if (mid2Cached) {
        PopMgr::ComputeMID2(&out);
      } else {
        // The cached path's steps: the version check, the elevation query
        // and the checked read of "m2".
        int guid = 0;
        if (GetOSVersionCheck()->m_info.dwMajorVersion >= 6) plat::QueryProcessElevation();
        PopMgr::ReadCachedMID2(&out, &guid);
      }
    });
    if (round == 0) continue;
    readUs.push_back(read);
    midUs.push_back(mid);
    mid2Us.push_back(mid2);
    midRatio.push_back(mid / read);
    mid2Ratio.push_back(mid2 / read2);
  }
  Result("mid calls=" + std::to_string(calls) + " first_mid_ms=" + Fixed(firstMidMs, 1) +
         " first_mid2_ms=" + Fixed(firstMid2Ms, 1) + " elevated=" + std::to_string(token.elevated) +
         " read_us=" + Fixed(Median(readUs), 2) + " mid_us=" + Fixed(Median(midUs), 2) +
         " mid2_us=" + Fixed(Median(mid2Us), 2) + MedianMinMax("mid_ratio", midRatio) +
         MedianMinMax("mid2_ratio", mid2Ratio) + " rounds=" + std::to_string(rounds) +
         " mid2_path=" + (mid2Cached ? "ComputeMID2" : "steps"));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  auto arg = [&](int i, int fallback) { return argc > i ? _wtoi(argv[i]) : fallback; };
  if (mode == L"log") return Log(arg(2, 5), arg(3, 500));
  if (mode == L"mid") return Mid(arg(2, 5), arg(3, 500));
  std::fprintf(stderr, "usage: bench-module log|mid ...\n");
  return 1;
}
