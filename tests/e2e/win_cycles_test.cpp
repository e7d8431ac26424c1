// 200 load/use/free cycles of PopMgrSub.dll in this process, beside an
// answering popup manager (popmgr-peer.exe): LoadLibrary, GetPopMgr,
// InitStub, RegisterClient, PostEvent, UninitStub, FreeLibrary. After a
// warm-up the process must keep its handles, threads, windows and private
// memory; only a small fixed slack is allowed, not one per cycle. Wine's
// GetProcessHandleCount says 0, so handles are counted by probing their
// values. Every wait is bounded; the popup manager is ended by its handle.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "PopMgr/IPopMgr.h"
#include "support/win_host.h"
#include "support/win_process.h"

namespace {

using wintest::Lines;
using wintest::PeerReady;
using wintest::Process;
using wintest::TempFile;

constexpr int kCycles = 200;
constexpr int kWarmUpCycles = 5;
constexpr uintptr_t kHandleProbeLimit = 0x40000;  // far above what this process holds
constexpr int kHandleSlack = 8;
constexpr size_t kMemorySlack = 512 * 1024;
constexpr DWORD kSettleMs = 30000;  // for library threads that end on their own

// The type name of a handle ("Event", "Semaphore", "Thread", ...).
std::wstring HandleType(HANDLE handle) {
  using QueryObject = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  static const auto query = reinterpret_cast<QueryObject>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  struct TypeName {
    USHORT length, maximumLength;
    wchar_t* buffer;
  };
  alignas(8) unsigned char info[1024] = {};
  constexpr int kObjectTypeInformation = 2;
  if (!query || query(handle, kObjectTypeInformation, info, sizeof info, nullptr) != 0) return L"?";
  const auto* name = reinterpret_cast<const TypeName*>(info);
  return std::wstring(name->buffer, name->length / sizeof(wchar_t));
}

struct Snapshot {
  std::map<std::wstring, int> handles;  // by type
  int threads = 0;
  int windows = 0;          // top-level and message-only windows of this process
  size_t privateBytes = 0;  // committed private memory

  int HandleCount() const {
    int n = 0;
    for (const auto& [type, count] : handles) n += count;
    return n;
  }
};

int CountThreads() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  int n = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snap, &entry); more; more = Thread32Next(snap, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  CloseHandle(snap);
  return n;
}

BOOL CALLBACK CountOwnWindow(HWND hwnd, LPARAM count) {
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  if (pid == GetCurrentProcessId()) ++*reinterpret_cast<int*>(count);
  return TRUE;
}

int CountWindows() {
  int n = 0;
  EnumWindows(CountOwnWindow, reinterpret_cast<LPARAM>(&n));
  for (HWND w = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, nullptr); w;
       w = FindWindowExW(HWND_MESSAGE, w, nullptr, nullptr))
    CountOwnWindow(w, reinterpret_cast<LPARAM>(&n));
  return n;
}

size_t CommittedPrivateBytes() {
  size_t total = 0;
  MEMORY_BASIC_INFORMATION info;
  for (const char* at = nullptr; VirtualQuery(at, &info, sizeof info) == sizeof info;
       at = static_cast<const char*>(info.BaseAddress) + info.RegionSize) {
    if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) total += info.RegionSize;
    if (static_cast<const char*>(info.BaseAddress) + info.RegionSize <
        static_cast<const char*>(info.BaseAddress))
      break;
  }
  return total;
}

Snapshot Take() {
  Snapshot s;
  for (uintptr_t value = 4; value < kHandleProbeLimit; value += 4) {
    HANDLE handle = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    if (GetHandleInformation(handle, &flags)) ++s.handles[HandleType(handle)];
  }
  s.threads = CountThreads();
  s.windows = CountWindows();
  s.privateBytes = CommittedPrivateBytes();
  return s;
}

std::string Describe(const Snapshot& s) {
  std::string text = "handles " + std::to_string(s.HandleCount()) + " (";
  for (const auto& [type, count] : s.handles)
    text += std::string(type.begin(), type.end()) + " " + std::to_string(count) + ", ";
  return text + "), threads " + std::to_string(s.threads) + ", windows " +
         std::to_string(s.windows) + ", private KiB " + std::to_string(s.privateBytes / 1024);
}

// One cycle; false with a note when a step failed.
bool Cycle(const std::wstring& dll, std::string* failure) {
  HMODULE module = LoadLibraryW(dll.c_str());
  if (!module) return *failure = "LoadLibrary", false;
  PopMgr::IPopMgr* stub = wintest::StubOf(module);
  if (!stub) {
    FreeLibrary(module);
    return *failure = "GetPopMgr", false;
  }
  wintest::FixedClient client(L"cycle", L"s");
  bool ok = stub->InitStub(L"cycles") == 1;
  if (!ok) *failure = "InitStub";
  if (ok && !(ok = stub->RegisterClient(&client, L"g", 1, 1, L"e.exe", L"", 0) == 1))
    *failure = "RegisterClient";
  if (ok && !(ok = stub->PostEvent(&client, 1) == 1)) *failure = "PostEvent";
  stub->UninitStub();
  FreeLibrary(module);
  return ok;
}

// The library's own threads (the statistics reports) may still run just
// after a cycle; the process settles once they have ended and unloaded it.
Snapshot Settled(const std::wstring& dll, int threadsAtMost) {
  const DWORD start = GetTickCount();
  while ((GetModuleHandleW(dll.c_str()) || CountThreads() > threadsAtMost) &&
         GetTickCount() - start < kSettleMs)
    Sleep(50);
  return Take();
}

TEST(Cycles, TwoHundredLoadUseFreeCyclesLeaveNothingBehind) {
  const std::wstring out = TempFile(L"cycles-peer");
  Process peer(L"popmgr-peer.exe", L"", out);
  ASSERT_TRUE(peer.Ok());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return PeerReady(out); },
                                     std::chrono::milliseconds(20000),
                                     std::chrono::milliseconds(50)));

  const std::wstring dll = wintest::Here() + L"PopMgrSub.dll";
  // The copy beside the test is the library this build made.
  HMODULE built = wintest::LoadBuiltLibrary(dll.c_str());
  ASSERT_NE(built, nullptr);
  FreeLibrary(built);
  const Snapshot before = Take();
  std::string failure;
  for (int i = 0; i < kWarmUpCycles; ++i) ASSERT_TRUE(Cycle(dll, &failure)) << failure;
  const Snapshot warm = Settled(dll, before.threads);
  for (int i = kWarmUpCycles; i < kCycles; ++i)
    ASSERT_TRUE(Cycle(dll, &failure)) << "cycle " << i << ": " << failure;
  const Snapshot end = Settled(dll, before.threads);
  std::printf("before:  %s\nwarm-up: %s\nend:     %s\n", Describe(before).c_str(),
              Describe(warm).c_str(), Describe(end).c_str());

  EXPECT_EQ(GetModuleHandleW(dll.c_str()), nullptr) << "the library is still loaded";
  EXPECT_LE(end.HandleCount(), warm.HandleCount() + kHandleSlack);
  EXPECT_LE(end.threads, before.threads);
  EXPECT_EQ(end.windows, before.windows);
  EXPECT_LE(end.privateBytes, warm.privateBytes + kMemorySlack);
  peer.Kill();
  DeleteFileW(out.c_str());
}

}  // namespace
