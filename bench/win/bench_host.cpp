// bench-host: a host program that loads PopMgrSub.dll from its own folder,
// as a product's program does, and measures the stub from the host's side.
//
//   bench-host throughput ROUNDS FRAMES THREADS [CHUNK]
//       starts popmgr-peer --register-event 9 (its output into a file) and, in
//       each round, delivers FRAMES equally sized frames to its window twice,
//       in turns of CHUNK frames (1000): by a bare loop of WM_COPYDATA sends
//       from this process, and by PostEvent on THREADS host threads through
//       the stub. A stub turn ends when the peer's answer to a Register
//       queued behind the events arrives (the queue is in order, so every
//       event was handled). Each side's time is summed over its turns.
//   bench-host hang CALLS
//       starts "bench-host popmgr" (a popup manager's window that answers
//       until told to hang), times CALLS PostEvent calls with it answering,
//       then with its window hung, then times UninitStub.
//   bench-host hostcost ROUNDS CALLS
//       the host's cost of PostEvent with the popup manager absent, on 1, 4
//       and 16 host threads, against the bare work (the same frame built,
//       copied and appended to a locked queue), in alternating turns of
//       CALLS calls shared among the threads; per round the mean time a
//       call of each.
//   bench-host idle SECONDS READY | bench-host sleep SECONDS READY
//       a host whose popup manager is absent (stub up, a client registered,
//       frames queued) or a process that only sleeps; each creates the file
//       READY once it is settled and then idles SECONDS (the driver reads
//       their processor time from the outside meanwhile).
//   bench-host memory FRAMES
//       private bytes before loading the library and after InitStub, then per
//       frame of a backlog of FRAMES queued while the popup manager is absent.
//   bench-host threads COUNT
//       private bytes of COUNT threads that only wait, in a fresh host.
//
// Results are "name key=value ..." lines on standard output. Every wait is
// bounded; every process started here is ended by its handle.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PopMgr/IPopMgr.h"
#include "bench_common.h"
#include "common/pb/popinteract.pb.h"
#include "ipc/ipc_message.h"
#include "support/win_host.h"
#include "support/win_process.h"

namespace {

using namespace benchwin;
using wintest::Here;
using wintest::kPopMgrClass;
using wintest::kStubPrefix;
using wintest::NamedEvent;
using wintest::Process;
using wintest::Unique;

constexpr unsigned long kEventNumber = 42;
constexpr int kAnswerEvent = 9;  // the peer's answer to every Register
constexpr DWORD kSendTimeoutMs = 5000;

// A client whose OnEvent sets an event.
class Client : public wintest::FixedClient {
 public:
  explicit Client(std::wstring id)
      : FixedClient(std::move(id), L"stage1"),
        m_answered(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  int POPMGR_THISCALL OnEvent(int) override {
    SetEvent(m_answered.get());
    return 0;
  }
  bool WaitAnswer(DWORD ms) { return WaitForSingleObject(m_answered.get(), ms) == WAIT_OBJECT_0; }

 private:
  wintest::UniqueHandle m_answered;
};

// PopMgrSub.dll loaded from this program's folder, its stub initialised.
class Library {
 public:
  Library() {
    m_module = LoadLibraryW((Here() + L"PopMgrSub.dll").c_str());
    m_stub = wintest::StubOf(m_module);
  }
  ~Library() {
    if (m_stub && !m_uninit) m_stub->UninitStub();
    if (m_module) FreeLibrary(m_module);
  }
  PopMgr::IPopMgr* Stub() const { return m_stub; }
  bool Init() { return m_stub && m_stub->InitStub(L"bench") == 1; }
  bool Register(Client& client) {
    return m_stub->RegisterClient(&client, L"bench.group", 5, 60, L"bench.exe", L"--cmd", 1) == 1;
  }
  void Uninit() {
    if (m_stub && !m_uninit) m_stub->UninitStub();
    m_uninit = true;
  }

 private:
  HMODULE m_module = nullptr;
  PopMgr::IPopMgr* m_stub = nullptr;
  bool m_uninit = false;
};

std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += c < 128 ? static_cast<char>(c) : '?';
  return out;
}

struct StubSearch {
  std::wstring found;
};

BOOL CALLBACK FindStubWindow(HWND hwnd, LPARAM lp) {
  wchar_t cls[257];
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  const int n = GetClassNameW(hwnd, cls, 257);
  const size_t prefix = wcslen(kStubPrefix);
  if (pid == GetCurrentProcessId() && n > static_cast<int>(prefix) &&
      wcsncmp(cls, kStubPrefix, prefix) == 0 && wcsncmp(cls + prefix, L"bench", 5) == 0) {
    reinterpret_cast<StubSearch*>(lp)->found.assign(cls + prefix, static_cast<size_t>(n) - prefix);
    return FALSE;
  }
  return TRUE;
}

// The stub name this process's stub window carries (the class name after the prefix).
std::wstring StubName() {
  StubSearch search;
  EnumWindows(&FindStubWindow, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The frame the stub builds for PostEvent(client, kEventNumber).
IPC::Message EventFrame(const std::wstring& stubName, const std::wstring& clientId) {
  PopMgrPb::ClientToPopMgrEvent event;
  event.set_groupid("bench.group");
  event.set_id(Narrow(clientId));
  event.set_type(static_cast<int32_t>(kEventNumber));
  IPC::Message frame(IPC::ROUTING_CONFIG_CENTER, IPC::MSG_TYPE_CLIENT_TO_POPMGR_EVENT,
                     IPC::kFramePriority);
  // Unchecked, as the registry appends.
  (void)frame.AppendWideString(std::u16string(stubName.begin(), stubName.end()));
  (void)frame.AppendString(event.SerializeAsString());
  return frame;
}

// A hidden window of class and title `cls` on the calling thread.
HWND MakeWindow(const std::wstring& cls, WNDPROC proc) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = cls.c_str();
  RegisterClassW(&wc);
  return CreateWindowExW(0, cls.c_str(), cls.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 1, 1, nullptr,
                         nullptr, wc.hInstance, nullptr);
}

// ---- throughput -------------------------------------------------------------

int Throughput(int rounds, int frames, int threads, int chunk) {
  const std::wstring peerOut = Here() + Unique(L"peer-out") + L".txt";
  Process peer(L"popmgr-peer.exe", L"--register-event " + std::to_wstring(kAnswerEvent), peerOut);
  HWND popMgr = WaitForWindow(kPopMgrClass, 20000);
  if (!peer.Ok() || !popMgr) {
    Result("error what=no-peer-window");
    return 2;
  }
  Library library;
  Client client(L"bench.client");
  if (!library.Init() || !library.Register(client) || !client.WaitAnswer(10000)) {
    Result("error what=stub-not-answered");
    return 3;
  }
  const std::wstring stubName = StubName();
  const IPC::Message frame = EventFrame(stubName, client.Id());
  // The bare loop's sender: a window of a stub's class, as the peer expects.
  HWND bare = MakeWindow(std::wstring(kStubPrefix) + L"bench-bare", wintest::PlainWindowProc);
  COPYDATASTRUCT cds{};
  cds.dwData = 0x8888;
  cds.cbData = static_cast<DWORD>(frame.size());
  cds.lpData = const_cast<uint8_t*>(frame.data());

  // The bare loop: `count` synchronous sends; microseconds, or -1 on a failure.
  auto bareTurn = [&](int count) {
    const double t0 = NowUs();
    for (int i = 0; i < count; ++i) {
      DWORD_PTR reply = 0;
      if (!SendMessageTimeoutW(popMgr, WM_COPYDATA, reinterpret_cast<WPARAM>(bare),
                               reinterpret_cast<LPARAM>(&cds), SMTO_BLOCK, kSendTimeoutMs, &reply))
        return -1.0;
    }
    return NowUs() - t0;
  };
  // The stub: `count` PostEvent calls on the host threads, then a Register
  // whose answer comes back once everything queued before it was handled.
  int markers = 0;
  auto stubTurn = [&](int count) {
    Client marker(L"bench.marker" + std::to_wstring(++markers));
    const double t0 = NowUs();
    std::vector<std::thread> posters;
    std::atomic<int> refused{0};
    for (int t = 0; t < threads; ++t)
      posters.emplace_back([&, t] {
        const int mine = count / threads + (t < count % threads ? 1 : 0);
        for (int i = 0; i < mine; ++i)
          if (library.Stub()->PostEvent(&client, kEventNumber) != 1) ++refused;
      });
    for (auto& p : posters) p.join();
    const bool answered = library.Register(marker) && marker.WaitAnswer(60000);
    const double us = NowUs() - t0;
    library.Stub()->DelClient(&marker);
    return refused || !answered ? -1.0 : us;
  };

  std::vector<double> bareFps, stubFps, ratios;
  for (int round = 0; round <= rounds; ++round) {  // round 0 warms both paths up
    // Short turns, each side first in every other one, so that a change in
    // the machine's load hits both alike.
    double bareUs = 0, stubUs = 0;
    for (int done = 0, turn = 0; done < frames && bareUs >= 0 && stubUs >= 0; ++turn) {
      const int count = std::min(chunk, frames - done);
      const double first = turn % 2 ? bareTurn(count) : stubTurn(count);
      const double second = turn % 2 ? stubTurn(count) : bareTurn(count);
      const double bare = turn % 2 ? first : second, stub = turn % 2 ? second : first;
      bareUs = bare < 0 ? -1 : bareUs + bare;
      stubUs = stub < 0 ? -1 : stubUs + stub;
      done += count;
    }
    if (bareUs < 0 || stubUs < 0) {
      Result("error what=round-failed bare_us=" + Fixed(bareUs) + " stub_us=" + Fixed(stubUs));
      return 4;
    }
    if (round == 0) continue;
    bareFps.push_back(frames / (bareUs / 1e6));
    stubFps.push_back(frames / (stubUs / 1e6));
    ratios.push_back(stubFps.back() / bareFps.back());
    Result("throughput_round round=" + std::to_string(round) +
           " bare_fps=" + Fixed(bareFps.back(), 0) + " stub_fps=" + Fixed(stubFps.back(), 0) +
           " ratio=" + Fixed(ratios.back()));
  }
  Result("throughput frames=" + std::to_string(frames) +
         " frame_bytes=" + std::to_string(frame.size()) + " threads=" + std::to_string(threads) +
         " chunk=" + std::to_string(chunk) + " rounds=" + std::to_string(rounds) +
         " bare_fps=" + Fixed(Median(bareFps), 0) + " stub_fps=" + Fixed(Median(stubFps), 0) +
         MedianMinMax("ratio", ratios));
  DestroyWindow(bare);
  library.Uninit();
  peer.Kill();
  DeleteFileW(peerOut.c_str());
  return 0;
}

// ---- hung popup manager -----------------------------------------------------

std::atomic<long> g_popMgrFrames{0};

LRESULT CALLBACK PopMgrProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_COPYDATA) {
    ++g_popMgrFrames;
    return 1;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// The popup manager's window; it answers until HANG is set, then its thread
// stops handling messages until STOP is set.
int PopMgrWindow(const wchar_t* hangName, const wchar_t* stopName) {
  HANDLE hang = OpenEventW(SYNCHRONIZE, FALSE, hangName);
  HANDLE stop = OpenEventW(SYNCHRONIZE, FALSE, stopName);
  if (!hang || !stop) return 2;
  HWND window = MakeWindow(kPopMgrClass, PopMgrProc);
  if (!window) return 3;
  const DWORD start = GetTickCount();
  for (;;) {
    const DWORD r = MsgWaitForMultipleObjects(1, &hang, FALSE, 1000, QS_ALLINPUT);
    if (r == WAIT_OBJECT_0) break;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    if (GetTickCount() - start > 120000) break;
  }
  WaitForSingleObject(stop, 120000);  // hung: nothing is handled meanwhile
  DestroyWindow(window);
  return 0;
}

std::vector<double> TimePostEvents(Library& library, Client& client, int calls) {
  std::vector<double> us;
  us.reserve(static_cast<size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const double t0 = NowUs();
    library.Stub()->PostEvent(&client, kEventNumber);
    us.push_back(NowUs() - t0);
    // A host posts now and then, not in one burst: the send thread keeps up.
    if (i % 100 == 99) Sleep(1);
  }
  return us;
}

int Hang(int calls) {
  NamedEvent hang(L"Local\\bench-hang"), stop(L"Local\\bench-stop");
  const std::wstring out = Here() + Unique(L"popmgr-out") + L".txt";
  Process popMgr(L"bench-host.exe", L"popmgr " + hang.Name() + L" " + stop.Name(), out);
  if (!popMgr.Ok() || !WaitForWindow(kPopMgrClass, 20000)) {
    Result("error what=no-popmgr-window");
    return 2;
  }
  Library library;
  Client client(L"bench.client");
  if (!library.Init() || !library.Register(client)) {
    Result("error what=stub-init");
    return 3;
  }
  Sleep(300);
  std::vector<double> answering = TimePostEvents(library, client, calls);
  Sleep(300);
  hang.Set();
  Sleep(300);  // the window's thread has stopped; the send thread waits in its send
  std::vector<double> hung = TimePostEvents(library, client, calls);
  const double t0 = NowUs();
  library.Uninit();
  const double uninitMs = (NowUs() - t0) / 1e3;
  stop.Set();
  popMgr.WaitExit(10000);
  Result("hang calls=" + std::to_string(calls) +
         " answering_p50_us=" + Fixed(Percentile(answering, 50)) + " answering_p99_us=" +
         Fixed(Percentile(answering, 99)) + " hung_p50_us=" + Fixed(Percentile(hung, 50)) +
         " hung_p99_us=" + Fixed(Percentile(hung, 99)) + " uninit_ms=" + Fixed(uninitMs, 0));
  DeleteFileW(out.c_str());
  return 0;
}

// ---- host cost --------------------------------------------------------------

// Runs `body(i)` CALLS times on each of `threads` threads, all started
// together; the mean microseconds a call over all threads.
template <typename Body>
double TimeCalls(int threads, int calls, Body body) {
  std::atomic<int> waiting{threads};
  std::vector<double> threadUs(static_cast<size_t>(threads));
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      const double t0 = NowUs();
      for (int i = 0; i < calls; ++i) body(i);
      threadUs[static_cast<size_t>(t)] = NowUs() - t0;
    });
  for (auto& p : pool) p.join();
  double sum = 0;
  for (double us : threadUs) sum += us;
  return sum / (static_cast<double>(threads) * calls);
}

int HostCost(int rounds, int calls) {
  Library library;
  Client client(L"bench.client");
  if (!library.Init() || !library.Register(client)) {
    Result("error what=stub-init");
    return 3;
  }
  const std::wstring stubName = StubName();
  std::mutex lock;
  std::deque<std::unique_ptr<uint8_t[]>> queue;
  std::atomic<int> refused{0};
  auto post = [&](int) {
    if (library.Stub()->PostEvent(&client, kEventNumber) != 1) ++refused;
  };
  auto bare = [&](int) {
    const IPC::Message frame = EventFrame(stubName, client.Id());
    std::unique_ptr<uint8_t[]> copy(new uint8_t[frame.size()]);
    std::memcpy(copy.get(), frame.data(), frame.size());
    std::lock_guard<std::mutex> hold(lock);
    queue.push_back(std::move(copy));
  };
  for (int threads : {1, 4, 16}) {
    std::vector<double> postUs, bareUs, ratios;
    for (int round = 0; round <= rounds; ++round) {  // round 0 warms both paths up
      const bool postFirst = round % 2 == 0;
      const int mine = calls / threads;
      const double first =
          postFirst ? TimeCalls(threads, mine, post) : TimeCalls(threads, mine, bare);
      const double second =
          postFirst ? TimeCalls(threads, mine, bare) : TimeCalls(threads, mine, post);
      {
        std::lock_guard<std::mutex> hold(lock);
        queue.clear();
      }
      if (round == 0) continue;
      postUs.push_back(postFirst ? first : second);
      bareUs.push_back(postFirst ? second : first);
      ratios.push_back(postUs.back() / bareUs.back());
    }
    if (refused) {
      Result("error what=post-refused count=" + std::to_string(refused.load()));
      return 4;
    }
    Result("hostcost_" + std::to_string(threads) + " threads=" + std::to_string(threads) +
           " calls=" + std::to_string(calls / threads) + " rounds=" + std::to_string(rounds) +
           " post_us=" + Fixed(Median(postUs)) + " bare_us=" + Fixed(Median(bareUs)) +
           MedianMinMax("ratio", ratios));
  }
  return 0;
}

// ---- idle -------------------------------------------------------------------

// Creates the ready file that the driver waits for before it samples.
void SayReady(const wchar_t* readyPath) {
  HANDLE f =
      CreateFileW(readyPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
}

int Idle(int seconds, const wchar_t* readyPath) {
  Library library;
  Client client(L"bench.client");
  if (!library.Init() || !library.Register(client)) {
    Result("error what=stub-init");
    return 3;
  }
  for (int i = 0; i < 10; ++i) library.Stub()->PostEvent(&client, kEventNumber);
  Sleep(1000);  // the statistics report and the start-up are over
  SayReady(readyPath);
  Sleep(static_cast<DWORD>(seconds) * 1000);
  Result("idle_host seconds=" + std::to_string(seconds));
  return 0;
}

int SleepOnly(int seconds, const wchar_t* readyPath) {
  Sleep(1000);
  SayReady(readyPath);
  Sleep(static_cast<DWORD>(seconds) * 1000);
  Result("idle_reference seconds=" + std::to_string(seconds));
  return 0;
}

// ---- memory -----------------------------------------------------------------

int MemoryUse(int frames) {
  const Memory before = ReadMemory();
  auto library = std::make_unique<Library>();
  Client client(L"bench.client");
  if (!library->Init()) {
    Result("error what=stub-init");
    return 3;
  }
  Sleep(1000);  // the statistics report thread has ended
  const Memory loaded = ReadMemory();
  if (!library->Register(client)) return 3;
  for (int i = 0; i < 1000; ++i) library->Stub()->PostEvent(&client, kEventNumber);  // warm-up
  Sleep(200);
  const Memory start = ReadMemory();
  for (int i = 0; i < frames; ++i) library->Stub()->PostEvent(&client, kEventNumber);
  Sleep(200);
  const Memory backlog = ReadMemory();
  const IPC::Message frame = EventFrame(StubName(), client.Id());
  Result(
      "memory load_private_bytes=" + Fixed(loaded.privateBytes - before.privateBytes, 0) +
      " load_committed_bytes=" + Fixed(loaded.committedBytes - before.committedBytes, 0) +
      " frames=" + std::to_string(frames) + " frame_bytes=" + std::to_string(frame.size()) +
      " per_frame_private_bytes=" + Fixed((backlog.privateBytes - start.privateBytes) / frames, 1) +
      " per_frame_committed_bytes=" +
      Fixed((backlog.committedBytes - start.committedBytes) / frames, 1));
  return 0;
}

// The private bytes that `threads` threads add to a fresh host while they
// only wait: what the platform charges for the threads the stub starts.
int ThreadMemory(int threads) {
  const Memory before = ReadMemory();
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([stop] { WaitForSingleObject(stop, 60000); });
  Sleep(1000);
  const Memory during = ReadMemory();
  SetEvent(stop);
  for (auto& t : pool) t.join();
  CloseHandle(stop);
  Result("thread_memory threads=" + std::to_string(threads) +
         " private_bytes=" + Fixed(during.privateBytes - before.privateBytes, 0) +
         " committed_bytes=" + Fixed(during.committedBytes - before.committedBytes, 0));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  auto arg = [&](int i, int fallback) { return argc > i ? _wtoi(argv[i]) : fallback; };
  if (mode == L"throughput")
    return Throughput(arg(2, 3), arg(3, 5000), arg(4, 4), std::max(1, arg(5, 1000)));
  if (mode == L"hang") return Hang(arg(2, 20000));
  if (mode == L"popmgr" && argc == 4) return PopMgrWindow(argv[2], argv[3]);
  if (mode == L"hostcost") return HostCost(arg(2, 15), arg(3, 20000));
  if (mode == L"idle" && argc == 4) return Idle(arg(2, 12), argv[3]);
  if (mode == L"sleep" && argc == 4) return SleepOnly(arg(2, 12), argv[3]);
  if (mode == L"memory") return MemoryUse(arg(2, 100000));
  if (mode == L"threads") return ThreadMemory(arg(2, 3));
  std::fprintf(stderr,
               "usage: bench-host throughput|hang|hostcost|idle|sleep|memory|threads ...\n");
  return 1;
}
