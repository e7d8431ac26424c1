// The programs the fault tests start.
//
//   fault_host stream NAME FRAMES INTERVAL_MS RECORD STOP
//       A host of PopMgrSub.dll (loaded from this program's folder): InitStub
//       under NAME, registers client "c1" (group "g", age stage "s"), says
//       hello, posts events 1..FRAMES one every INTERVAL_MS, then waits for
//       STOP, removes the client and calls UninitStub. Appends to RECORD:
//       "init=R", "register=R", "hello=R", "posted=N refused=F maxcall_us=U",
//       "uninit_ms=M" and "done"; and "event=N" for each event the client gets.
//   fault_host forge NAME CLIENT EVENT
//       A forger: a message-only window of the popup manager's class and
//       title sends, as itself, one event frame for client CLIENT to the stub
//       window of NAME. Prints "forged=R" with the send's result.
//   fault_host hung STOP
//       A window of the popup manager's class and title whose thread never
//       handles a message, until STOP is set.
//
// STOP names an event made by the driver. Every wait is bounded (kLifetimeMs).
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "PopMgr/IPopMgr.h"
#include "common/pb/popinteract.pb.h"
#include "ipc/ipc_message.h"
#include "support/frame.h"
#include "support/win_host.h"
#include "support/win_process.h"

namespace {

using wintest::Record;

constexpr DWORD kLifetimeMs = 100000;  // below the runner's limit
using wintest::kPopMgrClass;
using wintest::kStubPrefix;

// Records each event it gets.
class Client : public wintest::FixedClient {
 public:
  explicit Client(Record* record) : FixedClient(L"c1", L"s"), m_record(record) {}
  int POPMGR_THISCALL OnEvent(int type) override {
    m_record->Line("event=" + std::to_string(type));
    return 0;
  }

 private:
  Record* m_record;
};

using wintest::Here;

int RunStream(const wchar_t* name, int frames, int intervalMs, const wchar_t* recordPath,
              const wchar_t* stopName) {
  Record record(recordPath);
  const wintest::UniqueHandle stop = wintest::OpenWaitEvent(stopName);
  if (!record.Ok() || !stop) return 2;
  HMODULE dll = wintest::LoadBuiltLibrary((Here() + L"PopMgrSub.dll").c_str());
  if (!dll) return 3;
  PopMgr::IPopMgr* stub = wintest::StubOf(dll);
  if (!stub) return 4;

  Client client(&record);
  record.Line("init=" + std::to_string(stub->InitStub(name)));
  record.Line("register=" +
              std::to_string(stub->RegisterClient(&client, L"g", 1, 1, L"e.exe", L"", 0)));
  record.Line("hello=" + std::to_string(stub->SendHello(&client)));

  LARGE_INTEGER frequency, before, after;
  QueryPerformanceFrequency(&frequency);
  long long longestUs = 0;
  int refused = 0;
  for (int i = 1; i <= frames; ++i) {
    QueryPerformanceCounter(&before);
    if (stub->PostEvent(&client, static_cast<unsigned long>(i)) != 1) ++refused;
    QueryPerformanceCounter(&after);
    const long long us = (after.QuadPart - before.QuadPart) * 1000000 / frequency.QuadPart;
    if (us > longestUs) longestUs = us;
    if (intervalMs > 0) Sleep(static_cast<DWORD>(intervalMs));
  }
  record.Line("posted=" + std::to_string(frames) + " refused=" + std::to_string(refused) +
              " maxcall_us=" + std::to_string(longestUs));

  WaitForSingleObject(stop.get(), kLifetimeMs);
  stub->DelClient(&client);
  const DWORD start = GetTickCount();
  stub->UninitStub();
  record.Line("uninit_ms=" + std::to_string(GetTickCount() - start));
  FreeLibrary(dll);
  record.Line("done");
  return 0;
}

int RunForge(const wchar_t* name, const wchar_t* clientId, int event) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = wintest::PlainWindowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kPopMgrClass;
  if (!RegisterClassW(&wc)) return 3;
  // Message-only: FindWindow still finds the real popup manager.
  HWND own = CreateWindowExW(0, kPopMgrClass, kPopMgrClass, 0, 0, 0, 1, 1, HWND_MESSAGE, nullptr,
                             wc.hInstance, nullptr);
  if (!own) return 4;
  const std::wstring stubClass = std::wstring(kStubPrefix) + name;
  HWND stub = FindWindowW(stubClass.c_str(), stubClass.c_str());
  if (!stub) return 5;

  PopMgrPb::PopMgrToClientEvent message;
  std::string id;
  for (const wchar_t* c = clientId; *c; ++c) id.push_back(static_cast<char>(*c));
  message.set_id(id);
  message.set_type(event);
  const IPC::Message frame = testsupport::MakeFrame(
      IPC::ROUTING_CONFIG_CENTER_STUB, IPC::MSG_TYPE_POPMGR_TO_CLIENT_EVENT,
      std::u16string(reinterpret_cast<const char16_t*>(name)), message.SerializeAsString());
  COPYDATASTRUCT cds{};
  cds.dwData = 0x8888;
  cds.cbData = static_cast<DWORD>(frame.size());
  cds.lpData = const_cast<uint8_t*>(frame.data());
  DWORD_PTR result = 0;
  const LRESULT sent =
      SendMessageTimeoutW(stub, WM_COPYDATA, reinterpret_cast<WPARAM>(own),
                          reinterpret_cast<LPARAM>(&cds), SMTO_BLOCK, 5000, &result);
  std::printf("forged=%d\n", sent ? 1 : 0);
  std::fflush(stdout);
  DestroyWindow(own);
  return sent ? 0 : 6;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"stream" && argc == 7)
    return RunStream(argv[2], _wtoi(argv[3]), _wtoi(argv[4]), argv[5], argv[6]);
  if (mode == L"hung" && argc == 3) return wintest::RunHungPopupManager(argv[2], kLifetimeMs);
  if (mode == L"forge" && argc == 5) return RunForge(argv[2], argv[3], _wtoi(argv[4]));
  std::fprintf(stderr, "usage: fault_host stream|hung|forge ...\n");
  return 1;
}
