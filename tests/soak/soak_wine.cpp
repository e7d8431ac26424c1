// soak-wine: the popup manager killed and restarted under a busy host.
//
//   soak-wine run CYCLES SEED THREADS RATE
//       Starts popmgr-peer.exe and "soak-wine host", then CYCLES times lets
//       the peer run for a random 200-1500 ms, kills it (TerminateProcess) and
//       starts a new one after a random gap of 0-1000 ms (SEED seeds both).
//       Then it stops the posting, waits (bounded) until the last peer has
//       every accepted frame, lets the host shut down and counts the route-0
//       frames the peers received. Prints one "soak_wine key=value ..." line;
//       exits 0 when no accepted frame was lost and no frame arrived more
//       often than a kill can explain, 1 otherwise, 2 when a step failed.
//   soak-wine host NAME THREADS RATE RECORD STOP QUIT
//       A host of PopMgrSub.dll (loaded from this folder): THREADS threads,
//       each with client "c<i>", register, hello, then PostEvent with numbers
//       1, 2, ... (a number is used again when the call returns 0) at about
//       RATE frames a second in all, until STOP. Appends per client
//       "client=c<i> accepted=N refused=R maxcall_us=U" to RECORD, then waits
//       for QUIT, removes the clients and calls UninitStub ("uninit_ms=M",
//       "done").
//
// Every wait is bounded; every process started here is ended by its handle.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "PopMgr/IPopMgr.h"
#include "support/wait.h"
#include "support/win_host.h"
#include "support/win_process.h"

namespace {

using wintest::HasLine;
using wintest::Here;
using wintest::Lines;
using wintest::NamedEvent;
using wintest::PeerReady;
using wintest::Process;
using wintest::Record;
using wintest::TempFile;

constexpr DWORD kHostLifetimeMs = 3600000;  // the driver's own bounds come first
constexpr DWORD kPeerReadyMs = 20000;
constexpr DWORD kCatchUpMs = 120000;
constexpr DWORD kStallMs = 10000;
constexpr DWORD kDrainLimitMs = 10000;

using testsupport::WaitUntil;
using Ms = std::chrono::milliseconds;
constexpr Ms kPoll{50};

// ---- host -------------------------------------------------------------------

using Client = wintest::FixedClient;

int RunHost(const wchar_t* name, int threads, int rate, const wchar_t* recordPath,
            const wchar_t* stopName, const wchar_t* quitName) {
  Record record(recordPath);
  const wintest::UniqueHandle stop = wintest::OpenWaitEvent(stopName);
  const wintest::UniqueHandle quit = wintest::OpenWaitEvent(quitName);
  if (!record.Ok() || !stop || !quit || threads < 1 || rate < 1) return 2;
  HMODULE dll = wintest::LoadBuiltLibrary((Here() + L"PopMgrSub.dll").c_str());
  if (!dll) return 3;
  PopMgr::IPopMgr* stub = wintest::StubOf(dll);
  if (!stub) return 4;
  record.Line("init=" + std::to_string(stub->InitStub(name)));

  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  std::vector<std::unique_ptr<Client>> clients;
  for (int t = 0; t < threads; ++t)
    clients.push_back(std::make_unique<Client>(L"c" + std::to_wstring(t), L"s"));
  std::vector<std::string> lines(static_cast<size_t>(threads));
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t) {
    posters.emplace_back([&, t] {
      Client* client = clients[static_cast<size_t>(t)].get();
      long long longestUs = 0;
      auto timed = [&](auto call) {
        LARGE_INTEGER before, after;
        QueryPerformanceCounter(&before);
        const int result = call();
        QueryPerformanceCounter(&after);
        longestUs =
            std::max(longestUs, (after.QuadPart - before.QuadPart) * 1000000 / frequency.QuadPart);
        return result;
      };
      const int registered =
          timed([&] { return stub->RegisterClient(client, L"g", 1, 1, L"e.exe", L"", 0); });
      const int hello = timed([&] { return stub->SendHello(client); });
      // Bursts of 1..9 frames with a pause between them: RATE frames a second in all.
      std::mt19937 random(static_cast<unsigned>(GetTickCount() * 7919u + static_cast<unsigned>(t)));
      const double pauseMs = 5.0 * threads * 1000.0 / rate;
      unsigned long next = 1;
      long accepted = 0, refused = 0;
      while (WaitForSingleObject(stop.get(), 0) == WAIT_TIMEOUT) {
        const int burst = 1 + static_cast<int>(random() % 9);
        for (int i = 0; i < burst; ++i) {
          if (timed([&] { return stub->PostEvent(client, next); }) == 1) {
            ++next;
            ++accepted;
          } else {
            ++refused;
          }
        }
        Sleep(static_cast<DWORD>(pauseMs * (0.5 + (random() % 1000) / 1000.0)));
      }
      lines[static_cast<size_t>(t)] =
          "client=c" + std::to_string(t) + " registered=" + std::to_string(registered) +
          " hello=" + std::to_string(hello) + " accepted=" + std::to_string(accepted) +
          " refused=" + std::to_string(refused) + " maxcall_us=" + std::to_string(longestUs);
    });
  }
  for (std::thread& p : posters) p.join();
  for (const std::string& line : lines) record.Line(line);
  record.Line("posted");

  WaitForSingleObject(quit.get(), kHostLifetimeMs);
  for (auto& client : clients) stub->DelClient(client.get());
  const DWORD start = GetTickCount();
  stub->UninitStub();
  record.Line("uninit_ms=" + std::to_string(GetTickCount() - start));
  FreeLibrary(dll);
  record.Line("done");
  return 0;
}

// ---- driver -----------------------------------------------------------------

// The value of " key=" (or "key=" at the start) in a line, or -1.
long long Value(const std::string& line, const std::string& key) {
  size_t at = 0;
  while ((at = line.find(key + "=", at)) != std::string::npos) {
    if (at == 0 || line[at - 1] == ' ') return std::atoll(line.c_str() + at + key.size() + 1);
    ++at;
  }
  return -1;
}

// The value of key in the first line of a record that has it, or -1.
long long RecordValue(const std::wstring& path, const std::string& key) {
  for (const std::string& line : Lines(path))
    if (Value(line, key) >= 0) return Value(line, key);
  return -1;
}

// What the peers received, in the order they received it.
struct Tally {
  std::map<std::string, std::vector<unsigned char>> times;  // client -> times[number]
  std::map<std::string, long> highest;                      // client -> highest number seen
  long long route0 = 0, events = 0, registers = 0, hellos = 0, unregisters = 0, other = 0;
  long long reordered = 0;  // first arrivals after a higher number of the same client

  void Event(const std::string& client, long number) {
    ++events;
    std::vector<unsigned char>& seen = times[client];
    if (number < 0) return;
    if (seen.size() <= static_cast<size_t>(number)) seen.resize(static_cast<size_t>(number) + 1);
    unsigned char& n = seen[static_cast<size_t>(number)];
    if (n == 0 && number < highest[client]) ++reordered;
    if (n < 255) ++n;
    highest[client] = std::max(highest[client], number);
  }
  // Adds one peer's output.
  void Add(const std::wstring& out) {
    for (const std::string& line : Lines(out)) {
      if (line.rfind("{\"dir\":\"in\",\"route\":0,", 0) != 0) continue;
      ++route0;
      if (line.find(",\"type\":1,") != std::string::npos) {
        ++registers;
      } else if (line.find(",\"type\":2,") != std::string::npos) {
        ++unregisters;
      } else if (line.find(",\"type\":5,") != std::string::npos) {
        ++hellos;
      } else if (line.find(",\"type\":3,") != std::string::npos) {
        const size_t message = line.find("\"message\":{");
        const size_t id = line.find("\"id\":\"", message);
        const size_t number = line.find("\"type\":", message);
        if (message == std::string::npos || id == std::string::npos ||
            number == std::string::npos) {
          ++other;
          continue;
        }
        const size_t idEnd = line.find('"', id + 6);
        Event(line.substr(id + 6, idEnd - id - 6), std::atol(line.c_str() + number + 7));
      } else {
        ++other;
      }
    }
  }
  // Numbers 1..accepted of a client that no peer received.
  long Missing(const std::string& client, long accepted) const {
    auto it = times.find(client);
    long missing = 0;
    for (long i = 1; i <= accepted; ++i)
      if (it == times.end() || static_cast<size_t>(i) >= it->second.size() || it->second[i] == 0)
        ++missing;
    return missing;
  }
  long long Duplicates() const {
    long long d = 0;
    for (const auto& [client, seen] : times)
      for (unsigned char n : seen)
        if (n > 1) d += n - 1;
    return d;
  }
  long long Unexpected(const std::map<std::string, long>& accepted) const {
    long long u = 0;
    for (const auto& [client, seen] : times) {
      auto it = accepted.find(client);
      const long limit = it == accepted.end() ? 0 : it->second;
      for (size_t i = 0; i < seen.size(); ++i)
        if (seen[i] && (i == 0 || static_cast<long>(i) > limit)) u += seen[i];
    }
    return u;
  }
};

struct HostRecord {
  std::map<std::string, long> accepted;
  long long refused = 0, maxCallUs = 0;
  bool ok = true;  // every registration and hello returned 1
};

HostRecord ReadHost(const std::wstring& record) {
  HostRecord r;
  for (const std::string& line : Lines(record)) {
    if (line.rfind("client=", 0) != 0) continue;
    const std::string client = line.substr(7, line.find(' ') - 7);
    r.accepted[client] = static_cast<long>(Value(line, "accepted"));
    r.refused += Value(line, "refused");
    r.maxCallUs = std::max(r.maxCallUs, Value(line, "maxcall_us"));
    r.ok = r.ok && Value(line, "registered") == 1 && Value(line, "hello") == 1;
  }
  return r;
}

int Fail(const char* what) {
  std::printf("soak_wine error=%s\n", what);
  std::fflush(stdout);
  return 2;
}

int RunDriver(int cycles, unsigned seed, int threads, int rate) {
  std::mt19937 random(seed);
  auto between = [&](DWORD low, DWORD high) {
    return low + static_cast<DWORD>(random() % (high - low + 1));
  };
  NamedEvent stop(L"Local\\soak-stop"), quit(L"Local\\soak-quit");
  const std::wstring record = TempFile(L"soak-host");
  Tally tally;

  auto startPeer = [&](std::wstring* out) {
    *out = TempFile(L"soak-peer");
    auto peer = std::make_unique<Process>(L"popmgr-peer.exe", L"", *out);
    if (!peer->Ok() || !WaitUntil([&] { return PeerReady(*out); }, Ms(kPeerReadyMs), kPoll))
      return std::unique_ptr<Process>();
    return peer;
  };
  std::wstring peerOut;
  std::unique_ptr<Process> peer = startPeer(&peerOut);
  if (!peer) return Fail("peer-not-ready");
  Process host(L"soak-wine.exe", L"host soak " + std::to_wstring(threads) + L" " +
                                     std::to_wstring(rate) + L" \"" + record + L"\" " +
                                     stop.Name() + L" " + quit.Name());
  if (!host.Ok()) return Fail("host-not-started");
  if (!WaitUntil([&] { return RecordValue(record, "init") == 1; }, Ms(20000), kPoll))
    return Fail("host-init");

  const DWORD started = GetTickCount();
  long long downMs = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    Sleep(between(200, 1500));
    peer->Kill();  // at whatever the send thread is doing
    peer.reset();
    const DWORD gap = between(0, 1000);
    const DWORD down = GetTickCount();
    tally.Add(peerOut);  // the killed peer's output is complete
    DeleteFileW(peerOut.c_str());
    const DWORD parsed = GetTickCount() - down;
    if (gap > parsed) Sleep(gap - parsed);
    peer = startPeer(&peerOut);
    downMs += GetTickCount() - down;
    if (!peer) return Fail("peer-not-ready");
    if (host.WaitExit(0) != -1) return Fail("host-ended");
  }
  Sleep(500);
  stop.Set();
  if (!WaitUntil([&] { return HasLine(record, "posted"); }, Ms(30000), kPoll))
    return Fail("host-not-posted");
  const HostRecord posted = ReadHost(record);

  // Shut down once the last peer has every accepted frame, or when the
  // count of missing ones has not gone down for kStallMs.
  long long missingBefore = -1;
  DWORD progressAt = GetTickCount();
  auto caughtUpOrStalled = [&] {
    Tally now = tally;
    now.Add(peerOut);
    long long missing = 0;
    for (const auto& [client, accepted] : posted.accepted) missing += now.Missing(client, accepted);
    if (missing != missingBefore) {
      missingBefore = missing;
      progressAt = GetTickCount();
    }
    return missing == 0 || GetTickCount() - progressAt > kStallMs;
  };
  WaitUntil(caughtUpOrStalled, Ms(kCatchUpMs), Ms(500));
  const bool complete = missingBefore == 0;
  quit.Set();
  const long hostExit = host.WaitExit(40000);
  WaitUntil([&] { return HasLine(record, "done"); }, Ms(5000), kPoll);
  const long long uninitMs = RecordValue(record, "uninit_ms");
  // The UnRegister frames arrive during the shutdown.
  Sleep(300);
  peer->Kill();
  peer.reset();
  tally.Add(peerOut);
  DeleteFileW(peerOut.c_str());
  DeleteFileW(record.c_str());

  long long accepted = 0, missing = 0;
  for (const auto& [client, n] : posted.accepted) {
    accepted += n;
    missing += tally.Missing(client, n);
  }
  // Frames still queued when the drain limit ended the shutdown are dropped
  // by design; only an incomplete catch-up with a full drain explains them.
  const bool drainExpired = !complete && uninitMs >= static_cast<long long>(kDrainLimitMs) - 500;
  const long long excused = drainExpired ? missing : 0;
  const long long lost = missing - excused;
  const long long duplicates = tally.Duplicates();
  const long long unexpected = tally.Unexpected(posted.accepted);
  const bool ok = lost == 0 && duplicates <= cycles && unexpected == 0 && posted.ok &&
                  hostExit == 0 && static_cast<long>(posted.accepted.size()) == threads &&
                  tally.registers >= threads && tally.unregisters >= threads;
  std::printf(
      "soak_wine cycles=%d seed=%u threads=%d rate=%d seconds=%lu down_ms=%lld accepted=%lld "
      "refused=%lld route0_received=%lld events_received=%lld registers=%lld hellos=%lld "
      "unregisters=%lld lost=%lld excused_at_shutdown=%lld duplicated=%lld reordered=%lld "
      "unexpected=%lld maxcall_us=%lld uninit_ms=%lld caught_up=%d host_exit=%ld result=%s\n",
      cycles, seed, threads, rate, static_cast<unsigned long>((GetTickCount() - started) / 1000),
      downMs, accepted, posted.refused, tally.route0, tally.events, tally.registers, tally.hellos,
      tally.unregisters, lost, excused, duplicates, tally.reordered, unexpected, posted.maxCallUs,
      uninitMs, complete ? 1 : 0, hostExit, ok ? "ok" : "FAILED");
  std::fflush(stdout);
  return ok ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"run" && argc == 6)
    return RunDriver(_wtoi(argv[2]), static_cast<unsigned>(_wtoi(argv[3])), _wtoi(argv[4]),
                     _wtoi(argv[5]));
  if (mode == L"host" && argc == 8)
    return RunHost(argv[2], _wtoi(argv[3]), _wtoi(argv[4]), argv[5], argv[6], argv[7]);
  std::fprintf(stderr, "usage: soak-wine run CYCLES SEED THREADS RATE\n");
  return 1;
}
