// large_sender NAME CLIENT RECORD STOP: a popup manager (a window of the
// popup manager's class and title, answering every frame) whose second
// thread, once the stub of NAME has sent two frames (register and hello),
// sends that stub event frames for client CLIENT: first one of 1, 2, 4, 8,
// 16 and 32 MiB (event 1000 + MiB, the bulk in the group id), then events
// 1..5 of normal size. Each send waits at most kSendTimeoutMs, the channel's
// own send time-out. Appends to RECORD "big=MIB sent=0|1 ms=T", "small=N
// sent=0|1 ms=T" and "sends done"; then waits for STOP and ends.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "common/pb/popinteract.pb.h"
#include "ipc/ipc_message.h"
#include "support/frame.h"
#include "support/win_process.h"

namespace {

constexpr DWORD kSendTimeoutMs = 5000;
constexpr DWORD kLifetimeMs = 100000;  // below the runner's limit
const int kBigMiB[] = {1, 2, 4, 8, 16, 32};
constexpr int kSmallEvents = 5;

std::atomic<int> g_framesIn{0};

LRESULT CALLBACK PopMgrProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_COPYDATA) {
    ++g_framesIn;
    return TRUE;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

struct Job {
  std::wstring name;
  std::string client;
  wintest::Record* record;
  HWND own;
};

// One event frame for the stub; the result of the send and how long it took.
void SendEvent(const Job& job, HWND stub, int type, size_t bulk, const std::string& label) {
  PopMgrPb::PopMgrToClientEvent message;
  message.set_id(job.client);
  message.set_type(type);
  message.set_groupid(std::string(bulk, 'g'));
  const IPC::Message frame = testsupport::MakeFrame(
      IPC::ROUTING_CONFIG_CENTER_STUB, IPC::MSG_TYPE_POPMGR_TO_CLIENT_EVENT,
      std::u16string(job.name.begin(), job.name.end()), message.SerializeAsString());
  COPYDATASTRUCT cds{};
  cds.dwData = 0x8888;
  cds.cbData = static_cast<DWORD>(frame.size());
  cds.lpData = const_cast<uint8_t*>(frame.data());
  DWORD_PTR result = 0;
  const DWORD start = GetTickCount();
  const LRESULT sent =
      SendMessageTimeoutW(stub, WM_COPYDATA, reinterpret_cast<WPARAM>(job.own),
                          reinterpret_cast<LPARAM>(&cds), SMTO_BLOCK, kSendTimeoutMs, &result);
  job.record->Line(label + " sent=" + std::to_string(sent ? 1 : 0) +
                   " ms=" + std::to_string(GetTickCount() - start));
}

DWORD WINAPI Sender(void* param) {
  const Job& job = *static_cast<Job*>(param);
  const std::wstring stubClass = std::wstring(wintest::kStubPrefix) + job.name;
  HWND stub = nullptr;
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < 30000 &&
         (g_framesIn < 2 || !(stub = FindWindowW(stubClass.c_str(), stubClass.c_str()))))
    Sleep(20);
  if (!stub) {
    job.record->Line("no stub");
    return 1;
  }
  for (int mib : kBigMiB)
    SendEvent(job, stub, 1000 + mib, static_cast<size_t>(mib) << 20, "big=" + std::to_string(mib));
  for (int i = 1; i <= kSmallEvents; ++i) SendEvent(job, stub, i, 0, "small=" + std::to_string(i));
  job.record->Line("sends done");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: large_sender NAME CLIENT RECORD STOP\n");
    return 1;
  }
  wintest::Record record(argv[3]);
  const wintest::UniqueHandle stop = wintest::OpenWaitEvent(argv[4]);
  if (!record.Ok() || !stop) return 2;
  WNDCLASSW wc{};
  wc.lpfnWndProc = PopMgrProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = wintest::kPopMgrClass;
  if (!RegisterClassW(&wc)) return 3;
  HWND own = CreateWindowExW(0, wintest::kPopMgrClass, wintest::kPopMgrClass, WS_OVERLAPPEDWINDOW,
                             0, 0, 1, 1, nullptr, nullptr, wc.hInstance, nullptr);
  if (!own) return 4;
  const std::wstring client(argv[2]);
  Job job{argv[1], std::string(client.begin(), client.end()), &record, own};
  const wintest::UniqueHandle sender(CreateThread(nullptr, 0, Sender, &job, 0, nullptr));
  if (!sender) return 5;
  // This thread answers the stub's frames until the sender is done and STOP is set.
  HANDLE waits[] = {stop.get(), sender.get()};
  bool senderDone = false;
  const DWORD begin = GetTickCount();
  for (;;) {
    const DWORD left = kLifetimeMs - (GetTickCount() - begin);
    if (static_cast<LONG>(left) <= 0) break;
    const DWORD got =
        MsgWaitForMultipleObjects(senderDone ? 1 : 2, waits, FALSE, left, QS_ALLINPUT);
    if (got == WAIT_OBJECT_0) break;
    if (got == WAIT_OBJECT_0 + 1 && !senderDone) {
      senderDone = true;
      continue;
    }
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  DWORD code = 1;
  const bool ended = WaitForSingleObject(sender.get(), 40000) == WAIT_OBJECT_0;
  if (ended) GetExitCodeThread(sender.get(), &code);
  DestroyWindow(own);
  return ended && code == 0 ? 0 : 6;
}
