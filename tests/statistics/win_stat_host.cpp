// Host program of the end-to-end statistics test. It loads PopMgrSub.dll by
// its full path, calls InitStub, and once the statistics endpoint has the
// "run" request (still unanswered) it shuts the stub down and unloads the
// library; the report thread must keep the library loaded until it ends.
//
//   win_stat_host.exe DLL_PATH MARKER_DIR
//
// Marker files in MARKER_DIR: the host creates "returned" when InitStub has
// returned and "freed" after its FreeLibrary; it waits for "seen", which the
// test creates when the endpoint has received the request.
#include <windows.h>

#include <cstdio>
#include <string>

#include "support/wait.h"
#include "win_stat_hosts.h"

namespace {

constexpr DWORD kWaitMs = 30000;

std::wstring Marker(const std::wstring& dir, const wchar_t* name) { return dir + L"\\" + name; }

void Touch(const std::wstring& path) {
  wintest::UniqueFile(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Polls `done(arg)` for up to kWaitMs.
bool WaitFor(bool (*done)(const std::wstring&), const std::wstring& arg) {
  return testsupport::WaitUntil([&] { return done(arg); }, std::chrono::milliseconds(kWaitMs),
                                std::chrono::milliseconds(20));
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: win_stat_host DLL_PATH MARKER_DIR\n");
    return 2;
  }
  const std::wstring dir = argv[2];
  HMODULE dll = nullptr;
  PopMgr::IPopMgr* stub = stathost::LoadStub(argv[1], &dll);
  if (!stub) return 3;
  const DWORD before = GetTickCount();
  const int init = stub->InitStub(L"stathost");
  std::printf("InitStub=%d ms=%lu\n", init, GetTickCount() - before);
  std::fflush(stdout);
  Touch(Marker(dir, L"returned"));

  if (!WaitFor(&Exists, Marker(dir, L"seen"))) {
    std::printf("no request seen\n");
    return 4;
  }
  stub->UninitStub();
  FreeLibrary(dll);
  // The report thread still waits for its answer and holds the library.
  std::printf("held=%d\n", stathost::LibraryUnloaded() ? 0 : 1);
  std::fflush(stdout);
  Touch(Marker(dir, L"freed"));

  const bool unloaded = stathost::WaitUnloaded(kWaitMs);
  std::printf("unloaded=%d\n", unloaded ? 1 : 0);
  // Room for a fault in the ended thread to show before the exit code is set.
  Sleep(300);
  return unloaded ? 0 : 5;
}
