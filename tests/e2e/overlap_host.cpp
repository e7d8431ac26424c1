// The programs of the shutdown-overlap tests.
//
//   overlap_host popmgr RECORD STOP ANSWER
//       A popup manager: a window of the popup manager's class and title
//       whose procedure appends "event=N" to RECORD for each client event
//       that reaches it. With ANSWER 1 it answers each one from inside its
//       window procedure with a blocking send (SMTO_BLOCK, 5 s) of an event
//       to the stub's window, and appends "answer=R" with the send's result.
//       Prints "popmgr ready" once the window exists; runs until the event
//       STOP is set.
//   overlap_host post NAME RECORD THREADS
//       A host of PopMgrSub.dll (loaded from this program's folder) that
//       registers client "c1"; THREADS threads post events numbered
//       thread * 100000 + i until a post returns 0 (at most 20 s), while
//       the main thread makes the last UninitStub once each has posted 20.
//       Every post that returned 1 appends "accepted=N"; each thread then
//       calls every operation once more on the stub and appends "late=R",
//       the sum of their results. Appends "posted_after=K" (posts that
//       returned 1 after the UninitStub began) and "done"; a fault appends
//       "fault=CODE" and ends the process with exit code 9.
//   overlap_host burst NAME RECORD COUNT
//       The same host posts COUNT events and makes the last UninitStub at
//       once from its main thread; appends "accepted=N" per post, "uninit_ms=T"
//       and "done".
//
// Every wait is bounded.
#include <windows.h>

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

using wintest::kPopMgrClass;
using wintest::Record;

constexpr DWORD kLifetimeMs = 60000;  // below the runner's limit
using wintest::kStubPrefix;

Record* g_record = nullptr;
bool g_answer = false;

// The popup manager's window procedure.
LRESULT CALLBACK PopMgrProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg != WM_COPYDATA) return DefWindowProcW(hwnd, msg, wp, lp);
  const auto* block = reinterpret_cast<const COPYDATASTRUCT*>(lp);
  if (!block || block->dwData != IPC::kFrameMarker) return 0;
  const IPC::Message frame(block->lpData, block->cbData);
  if (!frame.has_header() || frame.type() != IPC::MSG_TYPE_CLIENT_TO_POPMGR_EVENT) return 1;
  const testsupport::Frame decoded = testsupport::DecodeFrame(frame);
  PopMgrPb::ClientToPopMgrEvent event;
  if (!event.ParseFromString(decoded.bytes)) return 1;
  g_record->Line("event=" + std::to_string(static_cast<uint32_t>(event.type())));
  if (!g_answer) return 1;
  // Answered at once, from this procedure: the stub's window must take it.
  PopMgrPb::PopMgrToClientEvent answer;
  answer.set_groupid(event.groupid());
  answer.set_id(event.id());
  answer.set_type(event.type());
  const IPC::Message reply =
      testsupport::MakeFrame(IPC::ROUTING_CONFIG_CENTER_STUB, IPC::MSG_TYPE_POPMGR_TO_CLIENT_EVENT,
                             decoded.stub, answer.SerializeAsString());
  const std::wstring stubClass =
      std::wstring(kStubPrefix) + std::wstring(decoded.stub.begin(), decoded.stub.end());
  HWND stub = FindWindowW(stubClass.c_str(), stubClass.c_str());
  COPYDATASTRUCT out{IPC::kFrameMarker, static_cast<DWORD>(reply.size()),
                     const_cast<void*>(static_cast<const void*>(reply.data()))};
  DWORD_PTR result = 0;
  const LRESULT sent =
      stub ? SendMessageTimeoutW(stub, WM_COPYDATA, reinterpret_cast<WPARAM>(hwnd),
                                 reinterpret_cast<LPARAM>(&out), SMTO_BLOCK, 5000, &result)
           : 0;
  g_record->Line("answer=" + std::to_string(sent ? 1 : 0));
  return 1;
}

int RunPopMgr(const wchar_t* recordPath, const wchar_t* stopName, bool answer) {
  Record record(recordPath);
  const wintest::UniqueHandle stop = wintest::OpenWaitEvent(stopName);
  if (!record.Ok() || !stop) return 2;
  g_record = &record;
  g_answer = answer;
  WNDCLASSW wc{};
  wc.lpfnWndProc = PopMgrProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kPopMgrClass;
  if (!RegisterClassW(&wc)) return 3;
  HWND hwnd = CreateWindowExW(0, kPopMgrClass, kPopMgrClass, WS_OVERLAPPEDWINDOW, 0, 0, 1, 1,
                              nullptr, nullptr, wc.hInstance, nullptr);
  if (!hwnd) return 4;
  std::printf("popmgr ready\n");
  std::fflush(stdout);
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < 2 * kLifetimeMs) {
    HANDLE waits[] = {stop.get()};
    const DWORD r = MsgWaitForMultipleObjects(1, waits, FALSE, 1000, QS_ALLINPUT);
    if (r == WAIT_OBJECT_0) break;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  DestroyWindow(hwnd);
  return 0;
}

using Client = wintest::FixedClient;

struct Poster {
  PopMgr::IPopMgr* stub = nullptr;
  Client* client = nullptr;
  int index = 0;
  std::atomic<int>* going = nullptr;
  std::atomic<bool>* uninitBegan = nullptr;
  std::atomic<int>* postedAfter = nullptr;
  // Written by the main thread once the poster has ended: appends from
  // several threads to one file could overwrite each other.
  std::vector<unsigned long> accepted;
  int late = -1;
};

DWORD WINAPI Post(void* param) {
  auto* p = static_cast<Poster*>(param);
  // Until the gate closes: the calls below must come after it.
  const DWORD start = GetTickCount();
  for (unsigned long i = 0; GetTickCount() - start < 20000; ++i) {
    const unsigned long event = static_cast<unsigned long>(p->index) * 100000ul + i;
    const bool late = *p->uninitBegan;
    if (p->stub->PostEvent(p->client, event) != 1) break;
    p->accepted.push_back(event);
    if (late) ++*p->postedAfter;
    if (i == 20) ++*p->going;
    Sleep(1);
  }
  // The gate is closed by now: each operation returns 0 or does nothing.
  p->late = p->stub->PostEvent(p->client, 7) + p->stub->SendHello(p->client) +
            p->stub->InitStub(L"again") +
            p->stub->RegisterClient(p->client, L"g", 1, 1, L"e.exe", L"", 0);
  p->stub->DelClient(p->client);
  return 0;
}

// Loads the library, initialises the stub under `name` and registers "c1".
PopMgr::IPopMgr* StartStub(const wchar_t* name, Client* client) {
  HMODULE dll = wintest::LoadBuiltLibrary((wintest::Here() + L"PopMgrSub.dll").c_str());
  PopMgr::IPopMgr* stub = wintest::StubOf(dll);
  if (!stub || stub->InitStub(name) != 1) return nullptr;
  if (stub->RegisterClient(client, L"g", 1, 1, L"e.exe", L"", 0) != 1) return nullptr;
  return stub;
}

int RunPost(const wchar_t* name, const wchar_t* recordPath, int threads) {
  Record record(recordPath);
  if (!record.Ok()) return 2;
  wintest::RecordFaults(&record);
  Client client(L"c1", L"s");
  PopMgr::IPopMgr* stub = StartStub(name, &client);
  if (!stub) return 3;
  std::atomic<int> going{0};
  std::atomic<bool> uninitBegan{false};
  std::atomic<int> postedAfter{0};
  std::vector<Poster> posters(static_cast<size_t>(threads));
  std::vector<HANDLE> handles;
  for (int t = 0; t < threads; ++t) {
    posters[t] = Poster{stub, &client, t, &going, &uninitBegan, &postedAfter, {}, -1};
    HANDLE h = CreateThread(nullptr, 0, Post, &posters[t], 0, nullptr);
    if (!h) return 4;
    handles.push_back(h);
  }
  const DWORD start = GetTickCount();
  while (going < threads && GetTickCount() - start < 20000) Sleep(1);
  uninitBegan = true;
  stub->UninitStub();
  const bool ended = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                            TRUE, 20000) == WAIT_OBJECT_0;
  for (HANDLE h : handles) CloseHandle(h);
  if (ended) {
    for (const Poster& p : posters) {
      for (unsigned long event : p.accepted) record.Line("accepted=" + std::to_string(event));
      record.Line("late=" + std::to_string(p.late));
    }
  }
  record.Line("posted_after=" + std::to_string(postedAfter.load()));
  record.Line(ended ? "done" : "posters did not end");
  return ended ? 0 : 1;
}

int RunBurst(const wchar_t* name, const wchar_t* recordPath, int count) {
  Record record(recordPath);
  if (!record.Ok()) return 2;
  wintest::RecordFaults(&record);
  Client client(L"c1", L"s");
  PopMgr::IPopMgr* stub = StartStub(name, &client);
  if (!stub) return 3;
  for (int i = 0; i < count; ++i)
    if (stub->PostEvent(&client, static_cast<unsigned long>(i)) == 1)
      record.Line("accepted=" + std::to_string(i));
  const DWORD start = GetTickCount();
  stub->UninitStub();
  record.Line("uninit_ms=" + std::to_string(GetTickCount() - start));
  record.Line("done");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"popmgr" && argc == 5) return RunPopMgr(argv[2], argv[3], _wtoi(argv[4]) == 1);
  if (mode == L"post" && argc == 5) return RunPost(argv[2], argv[3], _wtoi(argv[4]));
  if (mode == L"burst" && argc == 5) return RunBurst(argv[2], argv[3], _wtoi(argv[4]));
  std::fprintf(stderr, "usage: overlap_host popmgr|post|burst ...\n");
  return 1;
}
