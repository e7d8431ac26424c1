// One end of the channel as its own Windows process, for the two-process tests.
//
//   channel_end popmgr RECORD STOP
//       popup-manager role; appends "type=T name=N body=B" to RECORD for each
//       frame received and answers every Register (type 1) with an event
//       (route 1, type 4, body "ack B") to the sender's stub window.
//   channel_end stub NAME FRAMES INTERVAL_MS RECORD STOP
//       stub role under NAME; posts a Hello, then FRAMES Register frames with
//       bodies 1..FRAMES, one every INTERVAL_MS; appends "event body=B" for each
//       event received and "cpu_ms=C" (its own processor time so far) every
//       second; after STOP is set it closes the channel and appends
//       "closed_ms=M" (from the quit to the end of Close).
//   channel_end hung STOP
//       a window of the popup manager's class and title whose thread never
//       handles a message.
//
// STOP names an event made by the driver. Every wait is bounded (kLifetimeMs).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "channel/channel.h"
#include "ipc/ipc_message.h"
#include "ipc/pickle.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "support/frame.h"
#include "support/win_process.h"

using namespace PopMgr;

namespace {

using wintest::Record;

constexpr DWORD kLifetimeMs = 110000;  // below the runner's limit

std::u16string U16(const wchar_t* text) {
  return std::u16string(reinterpret_cast<const char16_t*>(text));
}

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += c < 128 ? static_cast<char>(c) : '?';
  return out;
}

class Event {
 public:
  explicit Event(const wchar_t* name) : m_handle(wintest::OpenWaitEvent(name)) {}
  bool Ok() const { return m_handle.valid(); }
  void Wait() { WaitForSingleObject(m_handle.get(), kLifetimeMs); }
  // True when set within timeoutMs.
  bool WaitFor(DWORD timeoutMs) {
    return WaitForSingleObject(m_handle.get(), timeoutMs) == WAIT_OBJECT_0;
  }

 private:
  wintest::UniqueHandle m_handle;
};

void Pump() {
  plat::ThreadMessage msg;
  for (;;) {
    int r = plat::GetThreadMessage(&msg);
    if (r == 0) return;
    if (r > 0) plat::DispatchThreadMessage(msg);
  }
}

// Ends the calling thread's loop once STOP is set (or the lifetime is over).
std::thread QuitOnStop(Event* stop, uint32_t loopThread) {
  return std::thread([stop, loopThread] {
    stop->Wait();
    plat::PostQuitToThread(loopThread);
  });
}

// Kernel plus user time of this process. (Wine reports it for the calling
// process only, so the driver reads it from the record.)
unsigned long CpuMs() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  auto ticks = [](const FILETIME& f) {
    return (static_cast<ULONGLONG>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
  };
  return static_cast<unsigned long>((ticks(kernel) + ticks(user)) / 10000);
}

class PopMgrListener : public PopMgr::IChannelListener {
 public:
  explicit PopMgrListener(Record* record) : m_record(record) {}
  void OnChannelMessage(const IPC::Message& frame) override {
    const testsupport::Frame p = testsupport::DecodeFrame(frame);
    m_record->Line("type=" + std::to_string(p.type) + " name=" + Narrow(p.stub) +
                   " body=" + p.bytes);
    if (p.type == IPC::MSG_TYPE_REGISTER)
      (void)PopMgr::CChannel::Instance()->PostFrame(
          testsupport::MakeFrame(IPC::ROUTING_CONFIG_CENTER_STUB,
                                 IPC::MSG_TYPE_POPMGR_TO_CLIENT_EVENT, p.stub, "ack " + p.bytes));
  }
  int GetRouteId() override { return IPC::ROUTING_CONFIG_CENTER; }

 private:
  Record* m_record;
};

class StubListener : public PopMgr::IChannelListener {
 public:
  explicit StubListener(Record* record) : m_record(record) {}
  void OnChannelMessage(const IPC::Message& frame) override {
    m_record->Line("event body=" + testsupport::DecodeFrame(frame).bytes);
  }
  int GetRouteId() override { return IPC::ROUTING_CONFIG_CENTER_STUB; }

 private:
  Record* m_record;
};

int RunPopMgr(const wchar_t* recordPath, const wchar_t* stopName) {
  Record record(recordPath);
  Event stop(stopName);
  if (!record.Ok() || !stop.Ok()) return 2;
  plat::EnsureMessageQueue();
  PopMgrListener listener(&record);
  PopMgr::CChannel* channel = PopMgr::CChannel::Instance();
  channel->AddListener(&listener);
  channel->Init(true, std::u16string());
  std::thread quit = QuitOnStop(&stop, plat::CurrentThreadId());
  Pump();
  channel->Close();
  PopMgr::CChannel::DestroyInstance();
  quit.join();
  return 0;
}

int RunStub(const wchar_t* name, int frames, int intervalMs, const wchar_t* recordPath,
            const wchar_t* stopName) {
  Record record(recordPath);
  Event stop(stopName);
  if (!record.Ok() || !stop.Ok()) return 2;
  plat::EnsureMessageQueue();
  const std::u16string stubName = U16(name);
  StubListener listener(&record);
  PopMgr::CChannel* channel = PopMgr::CChannel::Instance();
  channel->AddListener(&listener);
  channel->Init(false, stubName);

  std::thread producer([&] {
    (void)channel->PostFrame(testsupport::MakeFrame(0, IPC::MSG_TYPE_HELLO, stubName, "hello"));
    for (int i = 1; i <= frames; ++i) {
      (void)channel->PostFrame(
          testsupport::MakeFrame(0, IPC::MSG_TYPE_REGISTER, stubName, std::to_string(i)));
      if (intervalMs > 0) Sleep(static_cast<DWORD>(intervalMs));
    }
  });
  const uint32_t loopThread = plat::CurrentThreadId();
  std::thread quit([&] {
    const DWORD start = GetTickCount();
    while (!stop.WaitFor(1000) && GetTickCount() - start < kLifetimeMs)
      record.Line("cpu_ms=" + std::to_string(CpuMs()));
    plat::PostQuitToThread(loopThread);
  });
  Pump();
  const DWORD quitAt = GetTickCount();
  producer.join();
  channel->Close();
  const DWORD closedMs = GetTickCount() - quitAt;
  PopMgr::CChannel::DestroyInstance();
  quit.join();
  record.Line("closed_ms=" + std::to_string(closedMs));
  std::printf("stub closed in %lu ms\n", static_cast<unsigned long>(closedMs));
  return 0;
}

LRESULT CALLBACK PlainProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return DefWindowProcW(hwnd, msg, wp, lp);
}

int RunHung(const wchar_t* stopName) {
  Event stop(stopName);
  if (!stop.Ok()) return 2;
  WNDCLASSW wc{};
  wc.lpfnWndProc = PlainProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = reinterpret_cast<const wchar_t*>(PopMgr::kPopMgrWindowClass);
  if (!RegisterClassW(&wc)) return 3;
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, wc.lpszClassName, WS_OVERLAPPEDWINDOW, 0, 0, 1,
                              1, nullptr, nullptr, wc.hInstance, nullptr);
  if (!hwnd) return 4;
  stop.Wait();  // never handles a message meanwhile
  DestroyWindow(hwnd);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"popmgr" && argc == 4) return RunPopMgr(argv[2], argv[3]);
  if (mode == L"stub" && argc == 7)
    return RunStub(argv[2], _wtoi(argv[3]), _wtoi(argv[4]), argv[5], argv[6]);
  if (mode == L"hung" && argc == 3) return RunHung(argv[2]);
  std::fprintf(stderr, "usage: channel_end popmgr|stub|hung ...\n");
  return 1;
}
