// The programs of the unload test.
//
//   unload_host host NAME RECORD UNLOAD_WAIT_MS
//       A host of PopMgrSub.dll (loaded from this program's folder): InitStub
//       under NAME, registers client "c1" and says hello. A second thread
//       keeps sending events to the stub's window in the popup manager's
//       name. The first event's callback posts kShutdownPosts events (each
//       echoed by an answering popup manager, so the drain takes a while),
//       makes the last UninitStub and notes that it returned; the main thread
//       then calls FreeLibrary at once and waits up to UNLOAD_WAIT_MS for the
//       library to leave the process. Every callback after the UninitStub
//       returned counts as late. Once the library has gone, no thread that
//       started after the host loaded it may still run (besides the host's
//       own sender), within 3 s.
//       Appends "library_threads=T" (threads new since the load, after
//       InitStub), "uninit=1", "working_after_free=W" (1: the stub's working
//       thread was still running when FreeLibrary returned), "unloaded=U",
//       "leftover=T", "sent_after_uninit=S" (events the stub's window took
//       after the UninitStub returned), "callbacks=N late=L" to RECORD, then
//       "done"; exits 0 when the UninitStub returned, nothing was late and no
//       thread was left over (when the library had gone).
//       A fault on any thread (code run from an unmapped library) appends
//       "fault=CODE" and ends the process with exit code 9.
//   unload_host hung STOP
//       A window of the popup manager's class and title whose thread never
//       handles a message, until the event STOP is set.
//
// Every wait is bounded.
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "PopMgr/IPopMgr.h"
#include "common/pb/popinteract.pb.h"
#include "ipc/ipc_message.h"
#include "ipc/transport.h"
#include "support/frame.h"
#include "support/win_host.h"
#include "support/win_process.h"

namespace {

using wintest::Record;

constexpr DWORD kLifetimeMs = 60000;  // below the runner's limit
constexpr unsigned long kShutdownPosts = 1000;
using wintest::kPopMgrClass;
using wintest::kStubPrefix;

using wintest::Here;

struct Shared {
  PopMgr::IPopMgr* stub = nullptr;
  HANDLE uninitDone = nullptr;
  std::atomic<bool> uninitReturned{false};
  std::atomic<bool> stopSending{false};
  std::atomic<int> callbacks{0};
  std::atomic<int> late{0};
  std::atomic<int> sentAfterUninit{0};
  std::atomic<bool> first{true};
};

// Counts its callbacks; the first event makes the last UninitStub.
class Client : public wintest::FixedClient {
 public:
  explicit Client(Shared* shared) : FixedClient(L"c1", L"s"), m_shared(shared) {}
  int POPMGR_THISCALL OnEventData(const char*, int) override {
    Count();
    return 0;
  }
  int POPMGR_THISCALL OnEvent(int) override {
    Count();
    if (!m_shared->first.exchange(false)) return 0;
    // Events on their way back while the stub shuts down.
    for (unsigned long e = 0; e < kShutdownPosts; ++e) m_shared->stub->PostEvent(this, 101 + e);
    m_shared->stub->UninitStub();
    m_shared->uninitReturned = true;
    SetEvent(m_shared->uninitDone);
    return 0;
  }

 private:
  void Count() {
    ++m_shared->callbacks;
    if (m_shared->uninitReturned) ++m_shared->late;
  }
  Shared* m_shared;
};

// Sends events to the stub's window as the popup manager's window would,
// until told to stop; host code only, so it may outlive the library.
struct Sender {
  Shared* shared;
  std::wstring stubClass;
};

DWORD WINAPI SendEvents(void* param) {
  auto* sender = static_cast<Sender*>(param);
  PopMgrPb::PopMgrToClientEvent event;
  event.set_groupid("g");
  event.set_id("c1");
  event.set_type(7);
  const std::wstring name = sender->stubClass.substr(wcslen(kStubPrefix));
  const IPC::Message frame =
      testsupport::MakeFrame(IPC::ROUTING_CONFIG_CENTER_STUB, IPC::MSG_TYPE_POPMGR_TO_CLIENT_EVENT,
                             std::u16string(name.begin(), name.end()), event.SerializeAsString());
  COPYDATASTRUCT block{IPC::kFrameMarker, static_cast<DWORD>(frame.size()),
                       const_cast<void*>(static_cast<const void*>(frame.data()))};
  const DWORD start = GetTickCount();
  while (!sender->shared->stopSending && GetTickCount() - start < kLifetimeMs) {
    HWND popMgr = FindWindowW(kPopMgrClass, kPopMgrClass);
    HWND stub = FindWindowW(sender->stubClass.c_str(), sender->stubClass.c_str());
    DWORD_PTR result = 0;
    const bool late = sender->shared->uninitReturned;
    if (popMgr && stub &&
        SendMessageTimeoutW(stub, WM_COPYDATA, reinterpret_cast<WPARAM>(popMgr),
                            reinterpret_cast<LPARAM>(&block), SMTO_BLOCK, 200, &result) &&
        late)
      ++sender->shared->sentAfterUninit;
    Sleep(5);
  }
  return 0;
}

// Ids of the threads of this process.
std::vector<DWORD> ThreadIds() {
  std::vector<DWORD> ids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ids.push_back(entry.th32ThreadID);
  CloseHandle(snapshot);
  return ids;
}

// Threads running now that did not run at `before`, other than `own`.
int NewThreads(const std::vector<DWORD>& before, DWORD own) {
  int count = 0;
  for (DWORD id : ThreadIds())
    if (id != own && std::find(before.begin(), before.end(), id) == before.end()) ++count;
  return count;
}

int RunHost(const wchar_t* name, const wchar_t* recordPath, DWORD unloadWaitMs) {
  Record record(recordPath);
  if (!record.Ok()) return 2;
  wintest::RecordFaults(&record);
  const std::vector<DWORD> before = ThreadIds();
  HMODULE dll = wintest::LoadBuiltLibrary((Here() + L"PopMgrSub.dll").c_str());
  if (!dll) return 3;
  Shared shared;
  shared.stub = wintest::StubOf(dll);
  shared.uninitDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!shared.stub || !shared.uninitDone) return 4;

  Client client(&shared);
  if (shared.stub->InitStub(name) != 1) return 5;
  shared.stub->RegisterClient(&client, L"g", 1, 1, L"e.exe", L"", 0);
  shared.stub->SendHello(&client);
  record.Line("library_threads=" + std::to_string(NewThreads(before, 0)));
  Sender sender{&shared, std::wstring(kStubPrefix) + name};
  // The stub's working thread is the one that owns its window.
  HWND stubWindow = FindWindowW(sender.stubClass.c_str(), sender.stubClass.c_str());
  const wintest::UniqueHandle working(OpenThread(
      SYNCHRONIZE, FALSE, stubWindow ? GetWindowThreadProcessId(stubWindow, nullptr) : 0));
  if (!working) return 7;
  DWORD senderId = 0;
  const wintest::UniqueHandle thread(CreateThread(nullptr, 0, SendEvents, &sender, 0, &senderId));
  if (!thread) return 6;

  const bool uninit = WaitForSingleObject(shared.uninitDone, 20000) == WAIT_OBJECT_0;
  if (uninit) FreeLibrary(dll);  // at once: the UninitStub has returned
  const bool workingAfterFree = WaitForSingleObject(working.get(), 0) == WAIT_TIMEOUT;
  record.Line(std::string("uninit=") + (uninit ? "1" : "0"));
  record.Line(std::string("working_after_free=") + (workingAfterFree ? "1" : "0"));
  bool unloaded = false;
  const DWORD start = GetTickCount();
  do {
    unloaded = GetModuleHandleW(L"PopMgrSub.dll") == nullptr;
    if (unloaded) break;
    Sleep(20);
  } while (GetTickCount() - start < unloadWaitMs);
  record.Line(std::string("unloaded=") + (unloaded ? "1" : "0"));
  // The library's threads end with it; a thread left behind is one that ran
  // on (or hangs) in code that is no longer there.
  int leftover = 0;
  if (unloaded) {
    const DWORD since = GetTickCount();
    while ((leftover = NewThreads(before, senderId)) != 0 && GetTickCount() - since < 3000)
      Sleep(20);
  }
  record.Line("leftover=" + std::to_string(leftover));
  Sleep(300);  // events keep coming meanwhile
  shared.stopSending = true;
  WaitForSingleObject(thread.get(), 5000);
  record.Line("sent_after_uninit=" + std::to_string(shared.sentAfterUninit.load()));
  record.Line("callbacks=" + std::to_string(shared.callbacks.load()) +
              " late=" + std::to_string(shared.late.load()));
  record.Line("done");
  return uninit && shared.late == 0 && leftover == 0 ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"host" && argc == 5)
    return RunHost(argv[2], argv[3], static_cast<DWORD>(_wtoi(argv[4])));
  if (mode == L"hung" && argc == 3) return wintest::RunHungPopupManager(argv[2], 2 * kLifetimeMs);
  std::fprintf(stderr, "usage: unload_host host|hung ...\n");
  return 1;
}
