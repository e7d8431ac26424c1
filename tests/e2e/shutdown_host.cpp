// The programs of the shutdown tests. Each appends lines to RECORD and ends
// with "done"; a fault on any thread appends "fault=CODE" and ends the
// process with exit code 9. Every wait is bounded.
//
//   shutdown_host rounds RECORD N
//       N rounds of: load a copy of PopMgrSub.dll (in a folder of its own),
//       InitStub, open the stub window's thread, the last UninitStub, a look
//       at whether that thread has ended, FreeLibrary, and at once a look at
//       whether the module is gone and an overwrite of the copy. Appends
//       "running_after_uninit=K", "mapped_after_free=K" and "copy_failed=K
//       error=E" (the rounds where each went wrong, E the last error).
//   shutdown_host plugin-free RECORD NAME
//       Loads shutdown_plugin.dll, whose DllMain makes the last UninitStub,
//       starts a stub under NAME through it and unloads it; appends
//       "free_ms=T" (how long FreeLibrary of the plug-in took).
//   shutdown_host plugin-exit RECORD NAME CODE
//       The same up to the start, then exits with CODE while the plug-in is
//       loaded (its DllMain then runs at process exit).
//   shutdown_host inflight RECORD NAME
//       A client whose GetId sleeps 1.5 s on thread B, which posts an event;
//       while B is inside GetId thread C makes the last UninitStub and then
//       unloads the library at once. Appends "uninit_ms=T", "freed=1" and,
//       once B has returned, "post=R".
//   shutdown_host twousers RECORD NAME
//       A stub used and shut down once; then two users get the fresh stub
//       with GetPopMgr, an extra UninitStub goes to the old stub, and the
//       first user makes its UninitStub. Appends "same=S" (both users got one
//       stub), "register=R" (the second user's RegisterClient), "window=W"
//       (its window still exists), then "window_after_last=W" after the
//       second user's UninitStub.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "PopMgr/IPopMgr.h"
#include "support/win_host.h"
#include "support/win_process.h"

namespace {

using wintest::Here;
using wintest::kStubPrefix;
using wintest::Record;

constexpr DWORD kGetIdSleepMs = 1500;

std::string Number(unsigned long value) { return std::to_string(value); }

// The stub window's thread, opened for waiting; null when there is none.
HANDLE OpenStubThread(const std::wstring& name) {
  const std::wstring stubClass = kStubPrefix + name;
  HWND window = FindWindowW(stubClass.c_str(), stubClass.c_str());
  return window ? OpenThread(SYNCHRONIZE, FALSE, GetWindowThreadProcessId(window, nullptr))
                : nullptr;
}

bool StubWindowExists(const std::wstring& name) {
  const std::wstring stubClass = kStubPrefix + name;
  return FindWindowW(stubClass.c_str(), stubClass.c_str()) != nullptr;
}

int RunRounds(Record& record, int rounds) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring folder = std::wstring(temp) + wintest::Unique(L"rounds");
  const std::wstring built = Here() + L"PopMgrSub.dll";
  const std::wstring copy = folder + L"\\PopMgrSub.dll";
  if (!CreateDirectoryW(folder.c_str(), nullptr) || !CopyFileW(built.c_str(), copy.c_str(), FALSE))
    return 2;
  int running = 0, mapped = 0, copyFailed = 0;
  DWORD copyError = 0;
  for (int round = 0; round < rounds; ++round) {
    HMODULE dll = wintest::LoadBuiltLibrary(copy.c_str());
    PopMgr::IPopMgr* stub = wintest::StubOf(dll);
    const std::wstring name = wintest::Unique(L"round");
    if (!stub || stub->InitStub(name.c_str()) != 1) return 3;
    const wintest::UniqueHandle working(OpenStubThread(name));
    if (!working) return 4;
    stub->UninitStub();
    if (WaitForSingleObject(working.get(), 0) != WAIT_OBJECT_0) ++running;
    FreeLibrary(dll);
    if (GetModuleHandleW(L"PopMgrSub.dll")) ++mapped;
    if (!CopyFileW(built.c_str(), copy.c_str(), FALSE)) {
      ++copyFailed;
      copyError = GetLastError();
    }
    // A round that left the library behind must not count against the next.
    for (int i = 0; i < 250 && GetModuleHandleW(L"PopMgrSub.dll"); ++i) Sleep(20);
  }
  record.Line("running_after_uninit=" + Number(running));
  record.Line("mapped_after_free=" + Number(mapped));
  record.Line("copy_failed=" + Number(copyFailed) + " error=" + Number(copyError));
  for (int i = 0; i < 250 && !DeleteFileW(copy.c_str()); ++i) Sleep(20);
  RemoveDirectoryW(folder.c_str());
  return 0;
}

using PluginStart = int(__cdecl*)(const wchar_t* name);

HMODULE StartPlugin(const wchar_t* name) {
  HMODULE plugin = LoadLibraryW((Here() + L"shutdown_plugin.dll").c_str());
  auto start = plugin ? reinterpret_cast<PluginStart>(
                            reinterpret_cast<void*>(GetProcAddress(plugin, "PluginStart")))
                      : nullptr;
  return start && start(name) == 1 ? plugin : nullptr;
}

int RunPluginFree(Record& record, const wchar_t* name) {
  HMODULE plugin = StartPlugin(name);
  if (!plugin) return 3;
  const DWORD start = GetTickCount();
  FreeLibrary(plugin);
  record.Line("free_ms=" + Number(GetTickCount() - start));
  return 0;
}

int RunPluginExit(Record& record, const wchar_t* name, UINT code) {
  if (!StartPlugin(name)) return 3;
  record.Line("exiting");
  ExitProcess(code);
}

struct InFlight {
  PopMgr::IPopMgr* stub = nullptr;
  HANDLE insideGetId = nullptr;
  std::atomic<DWORD> sleeper{0};  // the thread whose GetId sleeps
  std::atomic<int> post{-1};
};

class SleepyClient : public wintest::FixedClient {
 public:
  explicit SleepyClient(InFlight* shared) : FixedClient(L"c1", L"s"), m_shared(shared) {}
  int POPMGR_THISCALL GetId(PopMgrWChar* buffer, int capacity) override {
    if (m_shared->sleeper == GetCurrentThreadId()) {
      SetEvent(m_shared->insideGetId);
      Sleep(kGetIdSleepMs);
    }
    return FixedClient::GetId(buffer, capacity);
  }

 private:
  InFlight* m_shared;
};

struct PostArgs {
  InFlight* shared;
  SleepyClient* client;
};

DWORD WINAPI PostFromB(void* param) {
  auto* args = static_cast<PostArgs*>(param);
  args->shared->sleeper = GetCurrentThreadId();
  args->shared->post = args->shared->stub->PostEvent(args->client, 42);
  return 0;
}

int RunInFlight(Record& record, const wchar_t* name) {
  HMODULE dll = wintest::LoadBuiltLibrary((Here() + L"PopMgrSub.dll").c_str());
  InFlight shared;
  shared.stub = wintest::StubOf(dll);
  shared.insideGetId = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!shared.stub || !shared.insideGetId || shared.stub->InitStub(name) != 1) return 3;
  SleepyClient client(&shared);
  if (shared.stub->RegisterClient(&client, L"g", 1, 1, L"e.exe", L"", 0) != 1) return 4;
  PostArgs args{&shared, &client};
  const wintest::UniqueHandle b(CreateThread(nullptr, 0, PostFromB, &args, 0, nullptr));
  if (!b || WaitForSingleObject(shared.insideGetId, 10000) != WAIT_OBJECT_0) return 5;
  // This thread is C: the last UninitStub and the unload, at once.
  const DWORD start = GetTickCount();
  shared.stub->UninitStub();
  record.Line("uninit_ms=" + Number(GetTickCount() - start));
  FreeLibrary(dll);
  record.Line("freed=1");
  if (WaitForSingleObject(b.get(), 10000) != WAIT_OBJECT_0) return 6;
  record.Line("post=" + Number(static_cast<unsigned long>(shared.post.load())));
  return 0;
}

int RunTwoUsers(Record& record, const wchar_t* name) {
  HMODULE dll = wintest::LoadBuiltLibrary((Here() + L"PopMgrSub.dll").c_str());
  PopMgr::IPopMgr* old = wintest::StubOf(dll);
  if (!old || old->InitStub((std::wstring(name) + L"-old").c_str()) != 1) return 3;
  old->UninitStub();
  PopMgr::IPopMgr* first = wintest::StubOf(dll);
  PopMgr::IPopMgr* second = wintest::StubOf(dll);
  if (!first || first->InitStub(name) != 1) return 4;
  record.Line(std::string("same=") + (first == second ? "1" : "0"));
  old->UninitStub();  // stale: the old stub has stopped
  first->UninitStub();
  wintest::FixedClient client(L"c2", L"s");
  record.Line("register=" + Number(static_cast<unsigned long>(
                                second->RegisterClient(&client, L"g", 1, 1, L"e.exe", L"", 0))));
  record.Line(std::string("window=") + (StubWindowExists(name) ? "1" : "0"));
  second->UninitStub();
  record.Line(std::string("window_after_last=") + (StubWindowExists(name) ? "1" : "0"));
  FreeLibrary(dll);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 2 ? argv[1] : L"";
  if (mode.empty()) {
    std::fprintf(stderr, "usage: shutdown_host MODE RECORD ...\n");
    return 1;
  }
  Record record(argv[2]);
  if (!record.Ok()) return 2;
  wintest::RecordFaults(&record);
  int rc = 1;
  if (mode == L"rounds" && argc == 4) rc = RunRounds(record, _wtoi(argv[3]));
  if (mode == L"plugin-free" && argc == 4) rc = RunPluginFree(record, argv[3]);
  if (mode == L"plugin-exit" && argc == 5)
    rc = RunPluginExit(record, argv[3], static_cast<UINT>(_wtoi(argv[4])));
  if (mode == L"inflight" && argc == 4) rc = RunInFlight(record, argv[3]);
  if (mode == L"twousers" && argc == 4) rc = RunTwoUsers(record, argv[3]);
  record.Line("done");
  return rc;
}
