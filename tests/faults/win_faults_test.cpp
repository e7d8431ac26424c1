// Fault tests of PopMgrSub.dll under Wine: a host (fault_host.exe) beside the
// reference popup manager (popmgr-peer.exe) when the popup manager is killed
// and started again, when it hangs, when the log folder cannot be written,
// and when the log file is over 1 GiB at start. Every wait is bounded and
// every process started here is ended by its handle.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include "support/wait.h"
#include "support/win_files.h"
#include "support/win_process.h"

#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;
using wintest::HasLine;
using wintest::Here;
using wintest::kStubPrefix;
using wintest::Lines;
using wintest::MakeSizedFile;
using wintest::NamedEvent;
using wintest::PeerReady;
using wintest::Process;
using wintest::ReadAll;
using wintest::TempFile;
using wintest::Unique;

// The host's log: no product is recognised beside this build, so the log
// lies in APPDATA\Log and the marker in the default product folder.
const wchar_t kMarkerFolder[] = L"\\S-9DAD19F1-152D-4144-AEE5-2B4B4259C8BF\\Log";
const wchar_t kHostLog[] = L"fault_host_PopMgrStub.log";

std::wstring AppData() {
  wchar_t path[MAX_PATH] = {};
  SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path);
  return path;
}

// The value of "key=" in the host's record, or -1.
long RecordValue(const std::wstring& record, const std::string& key) {
  for (const std::string& line : Lines(record)) {
    const size_t at = line.find(key + "=");
    if (at != std::string::npos && (at == 0 || line[at - 1] == ' '))
      return std::stol(line.substr(at + key.size() + 1));
  }
  return -1;
}

// What a popup manager's output says it received.
struct Received {
  int registers = 0, unregisters = 0, hellos = 0;
  std::map<int, int> events;  // event number -> times received
};

Received ReadPeer(const std::wstring& out) {
  Received r;
  for (const std::string& line : Lines(out)) {
    if (line.rfind("{\"dir\":\"in\",\"route\":0,", 0) != 0) continue;
    if (line.find("\"type\":1,") != std::string::npos) ++r.registers;
    if (line.find("\"type\":2,") != std::string::npos) ++r.unregisters;
    if (line.find("\"type\":5,") != std::string::npos) ++r.hellos;
    if (line.find("\"type\":3,") != std::string::npos) {
      const size_t message = line.find("\"message\":{");
      const size_t type = line.find("\"type\":", message == std::string::npos ? 0 : message);
      if (message != std::string::npos && type != std::string::npos)
        ++r.events[std::stoi(line.substr(type + 7))];
    }
  }
  return r;
}

// The events the host's client received, by number.
std::map<int, int> HostEvents(const std::wstring& record) {
  std::map<int, int> events;
  for (const std::string& line : Lines(record))
    if (line.rfind("event=", 0) == 0) ++events[std::stoi(line.substr(6))];
  return events;
}

HWND StubWindow(const std::wstring& name) {
  const std::wstring cls = kStubPrefix + name;
  return FindWindowW(cls.c_str(), cls.c_str());
}

std::wstring StreamArgs(const std::wstring& name, int frames, int intervalMs,
                        const std::wstring& record, const NamedEvent& stop) {
  return L"stream " + name + L" " + std::to_wstring(frames) + L" " + std::to_wstring(intervalMs) +
         L" \"" + record + L"\" " + stop.Name();
}

// Deletes a file or an empty folder at `path`, whichever it is.
void RemovePath(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY)
    RemoveDirectoryW(path.c_str());
  else
    DeleteFileW(path.c_str());
}

// Logging on for fault_host.exe while the object lives; the log folder and
// file are removed before and after.
class HostLog {
 public:
  HostLog()
      : m_markerFolder(AppData() + kMarkerFolder),
        m_folder(AppData() + L"\\Log"),
        m_file(m_folder + L"\\" + kHostLog) {
    SHCreateDirectoryExW(nullptr, m_markerFolder.c_str(), nullptr);
    m_ok = wintest::UniqueFile(
               CreateFileW(Marker().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr))
               .valid();
    Clean();
  }
  ~HostLog() {
    Clean();
    DeleteFileW(Marker().c_str());
  }
  bool Ok() const { return m_ok; }
  const std::wstring& Folder() const { return m_folder; }
  const std::wstring& File() const { return m_file; }
  void Clean() {
    DeleteFileW(m_file.c_str());
    RemovePath(m_folder);
  }

 private:
  std::wstring Marker() const { return m_markerFolder + L"\\PopMgr.log.on"; }
  std::wstring m_markerFolder, m_folder, m_file;
  bool m_ok = false;
};

LONGLONG FileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return -2;
  return (static_cast<LONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Runs the host for a few frames beside a popup manager and checks that
// every frame arrived and the host ended normally.
void RunHostBesidePeer(const std::wstring& name, int frames) {
  NamedEvent stop;
  const std::wstring peerOut = TempFile(L"peer"), record = TempFile(L"host");
  Process peer(L"popmgr-peer.exe", L"", peerOut);
  ASSERT_TRUE(peer.Ok());
  ASSERT_TRUE(WaitUntil([&] { return PeerReady(peerOut); }, 20000ms, 50ms));
  Process host(L"fault_host.exe", StreamArgs(name, frames, 0, record, stop));
  ASSERT_TRUE(host.Ok());
  ASSERT_TRUE(
      WaitUntil([&] { return ReadPeer(peerOut).events.size() == static_cast<size_t>(frames); },
                30000ms, 50ms));
  stop.Set();
  EXPECT_EQ(host.WaitExit(30000), 0);
  EXPECT_TRUE(HasLine(record, "done"));
  EXPECT_EQ(RecordValue(record, "init"), 1);
  EXPECT_EQ(RecordValue(record, "refused"), 0);
  EXPECT_TRUE(WaitUntil([&] { return ReadPeer(peerOut).unregisters == 1; }, 10000ms, 50ms));
  const Received got = ReadPeer(peerOut);
  EXPECT_EQ(got.registers, 1);
  EXPECT_EQ(got.hellos, 1);
}

TEST(Faults, PopupManagerKilledMidStreamAndRestartedGetsEveryFrameButHello) {
  constexpr int kFrames = 300;
  NamedEvent stop;
  const std::wstring outA = TempFile(L"peerA"), outB = TempFile(L"peerB"),
                     record = TempFile(L"host");
  Process peerA(L"popmgr-peer.exe", L"", outA);
  ASSERT_TRUE(peerA.Ok());
  ASSERT_TRUE(WaitUntil([&] { return PeerReady(outA); }, 20000ms, 50ms));
  Process host(L"fault_host.exe", StreamArgs(L"killed", kFrames, 15, record, stop));
  ASSERT_TRUE(host.Ok());
  ASSERT_TRUE(WaitUntil([&] { return ReadPeer(outA).events.size() >= 60; }, 30000ms, 50ms));
  peerA.Kill();  // in the middle of the stream
  const Received byA = ReadPeer(outA);
  Sleep(1000);  // frames queue while no popup manager runs

  Process peerB(L"popmgr-peer.exe", L"", outB);
  ASSERT_TRUE(peerB.Ok());
  ASSERT_TRUE(WaitUntil([&] { return PeerReady(outB); }, 20000ms, 50ms));
  auto all = [&] {
    std::map<int, int> events = byA.events;
    for (const auto& [number, times] : ReadPeer(outB).events) events[number] += times;
    return events;
  };
  const bool complete =
      WaitUntil([&] { return all().size() == static_cast<size_t>(kFrames); }, 40000ms, 50ms);
  stop.Set();
  EXPECT_EQ(host.WaitExit(40000), 0);
  EXPECT_TRUE(WaitUntil([&] { return ReadPeer(outB).unregisters == 1; }, 10000ms, 50ms));

  const Received byB = ReadPeer(outB);
  const std::map<int, int> events = all();
  int duplicates = 0;
  for (const auto& [number, times] : events) duplicates += times - 1;
  EXPECT_TRUE(complete) << "events delivered " << events.size() << " of " << kFrames;
  EXPECT_EQ(events.begin()->first, 1);
  EXPECT_EQ(events.rbegin()->first, kFrames);
  // Every event A had not received arrived at B after the restart.
  for (int i = 1; i <= kFrames; ++i) {
    if (!byA.events.count(i)) {
      EXPECT_EQ(byB.events.count(i), 1u) << "event " << i;
    }
  }
  EXPECT_GT(byB.events.size(), 0u);
  EXPECT_LT(byA.events.size(), static_cast<size_t>(kFrames));
  // Register and Hello went to A before it died; UnRegister to B.
  EXPECT_EQ(byA.registers, 1);
  EXPECT_EQ(byA.hellos, 1);
  EXPECT_EQ(byB.unregisters, 1);
  EXPECT_EQ(RecordValue(record, "refused"), 0);
  std::printf(
      "killed: %d events posted; first popup manager got %zu, second %zu; %d received "
      "twice (sent again after a send that failed as the receiver died)\n",
      kFrames, byA.events.size(), byB.events.size(), duplicates);
}

TEST(Faults, HungPopupManagerNeverBlocksTheHostAndShutdownIsBounded) {
  constexpr int kFrames = 100;
  NamedEvent hungStop, stop;
  const std::wstring hungOut = TempFile(L"hung"), record = TempFile(L"host");
  Process hung(L"fault_host.exe", L"hung " + hungStop.Name(), hungOut);
  ASSERT_TRUE(hung.Ok());
  ASSERT_TRUE(WaitUntil([&] { return ReadAll(hungOut).find("ready") != std::string::npos; },
                        20000ms, 50ms));
  Process host(L"fault_host.exe", StreamArgs(L"hung", kFrames, 5, record, stop));
  ASSERT_TRUE(host.Ok());
  ASSERT_TRUE(WaitUntil([&] { return RecordValue(record, "maxcall_us") >= 0; }, 30000ms, 50ms));
  const DWORD stopAt = GetTickCount();
  stop.Set();
  EXPECT_EQ(host.WaitExit(40000), 0);
  const DWORD tookMs = GetTickCount() - stopAt;
  const long maxCallUs = RecordValue(record, "maxcall_us");
  const long uninitMs = RecordValue(record, "uninit_ms");
  EXPECT_EQ(RecordValue(record, "init"), 1);
  EXPECT_EQ(RecordValue(record, "refused"), 0);
  // No call waited for the hung window's 5000 ms send time-out.
  EXPECT_LT(maxCallUs, 1000000);
  // The send in flight when the quit comes (5 s), then the drain limit (10 s)
  // counted from there, plus the send that the limit finds running (5 s).
  ASSERT_GE(uninitMs, 0);
  EXPECT_LE(uninitMs, 5000 + 10000 + 5000 + 1000);
  EXPECT_GE(uninitMs, 10000 - 1000);  // it kept trying while the window was there
  EXPECT_TRUE(HasLine(record, "done"));
  std::printf(
      "hung: %d events posted, longest call %ld us; UninitStub %ld ms; host ended %lu ms "
      "after the stop\n",
      kFrames, maxCallUs, uninitMs, static_cast<unsigned long>(tookMs));
  hungStop.Set();
  EXPECT_EQ(hung.WaitExit(20000), 0);
}

TEST(Faults, LogFolderThatIsAFileStopsNothing) {
  HostLog log;
  ASSERT_TRUE(log.Ok());
  // Control: with the folder writable, the host writes its log.
  RunHostBesidePeer(L"logok", 20);
  const std::string written = ReadAll(log.File());
  EXPECT_NE(written.find("Start init stub logok"), std::string::npos);
  log.Clean();

  // Wine does not enforce file ACLs for this user, so the folder is made
  // unusable by a file of its name: nothing can be created below it.
  ASSERT_TRUE(wintest::UniqueFile(CreateFileW(log.Folder().c_str(), GENERIC_WRITE, 0, nullptr,
                                              CREATE_NEW, 0, nullptr))
                  .valid());
  HANDLE probe =
      CreateFileW(log.File().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_EQ(probe, INVALID_HANDLE_VALUE) << "the log folder is still writable";

  RunHostBesidePeer(L"lognot", 20);
  EXPECT_EQ(FileSize(log.Folder()), 0);  // still the empty file, no folder
  std::printf("log folder not writable: host ran, 20 events delivered, log folder still a file\n");
}

TEST(Faults, LogFileOverOneGibibyteAtStartIsReplaced) {
  const LONGLONG kGiB = 1073741824;
  HostLog log;
  ASSERT_TRUE(log.Ok());
  ASSERT_TRUE(CreateDirectoryW(log.Folder().c_str(), nullptr));

  ASSERT_TRUE(MakeSizedFile(log.File(), kGiB + 1));
  RunHostBesidePeer(L"bigone", 5);
  const LONGLONG after = FileSize(log.File());
  EXPECT_GT(after, 0);
  EXPECT_LT(after, 1 << 20);
  const std::string text = ReadAll(log.File());
  EXPECT_EQ(text.rfind("\r\r\n================== Start Log:", 0), 0u);
  EXPECT_NE(text.find("Start init stub bigone"), std::string::npos);

  // Exactly 1 GiB is kept and appended to.
  ASSERT_TRUE(MakeSizedFile(log.File(), kGiB));
  RunHostBesidePeer(L"bigtwo", 5);
  EXPECT_GT(FileSize(log.File()), kGiB);
  std::printf(
      "log over 1 GiB: %lld bytes replaced by a new log of %lld bytes; 1 GiB kept and "
      "grew to %lld\n",
      kGiB + 1, after, FileSize(log.File()));
}

// The host streams `frames` events beside an echoing popup manager; after the
// fifth, `poke` is done to the stub's window (`what` names it in the output).
// The window must stay the same, and every event and echo still flow.
void PokeStubMidStream(const wchar_t* name, int frames, const char* what,
                       const std::function<void(HWND)>& poke) {
  NamedEvent stop;
  const std::wstring peerOut = TempFile(L"peer"), record = TempFile(L"host");
  Process peer(L"popmgr-peer.exe", L"--echo-events", peerOut);
  ASSERT_TRUE(peer.Ok());
  ASSERT_TRUE(WaitUntil([&] { return PeerReady(peerOut); }, 20000ms, 50ms));
  Process host(L"fault_host.exe", StreamArgs(name, frames, 50, record, stop));
  ASSERT_TRUE(host.Ok());
  ASSERT_TRUE(WaitUntil([&] { return ReadPeer(peerOut).events.size() >= 5; }, 30000ms, 50ms));
  const HWND stub = StubWindow(name);
  ASSERT_TRUE(stub);
  poke(stub);
  const size_t atPoke = ReadPeer(peerOut).events.size();

  // Every event reaches the popup manager, and every echo the client.
  const size_t all = static_cast<size_t>(frames);
  const bool allOut =
      WaitUntil([&] { return ReadPeer(peerOut).events.size() == all; }, 30000ms, 50ms);
  const bool allBack = WaitUntil([&] { return HostEvents(record).size() == all; }, 10000ms, 50ms);
  const bool kept = IsWindow(stub) && StubWindow(name) == stub;
  EXPECT_TRUE(kept) << what;
  stop.Set();
  EXPECT_EQ(host.WaitExit(40000), 0);
  EXPECT_TRUE(allOut) << what << ": " << ReadPeer(peerOut).events.size() << " of " << frames
                      << " sent";
  EXPECT_TRUE(allBack) << what << ": " << HostEvents(record).size() << " of " << frames
                       << " received";
  EXPECT_LT(atPoke, all) << what;  // it came mid-stream
  EXPECT_TRUE(WaitUntil([&] { return ReadPeer(peerOut).unregisters == 1; }, 10000ms, 50ms));
  std::printf("%s after %zu of %d events: window %s, %zu events out, %zu back\n", what, atPoke,
              frames, kept ? "kept" : "gone", ReadPeer(peerOut).events.size(),
              HostEvents(record).size());
}

// Tools that close a program send WM_CLOSE to each of its top-level windows.
TEST(Faults, StubWindowSurvivesWmCloseAndFramesFlowBothWays) {
  PokeStubMidStream(L"closed", 40, "WM_CLOSE", [](HWND stub) {
    DWORD_PTR result = 0;
    EXPECT_NE(SendMessageTimeoutW(stub, WM_CLOSE, 0, 0, SMTO_BLOCK, 5000, &result), 0);
  });
}

// Any process may post WM_QUIT to the stub's window or to the thread that owns
// it; only the stub's own shutdown ends that thread's loop.
TEST(Faults, QuitPostedFromOutsideEndsNothing) {
  PokeStubMidStream(L"quitwnd", 30, "WM_QUIT posted to the stub's window",
                    [](HWND stub) { EXPECT_TRUE(PostMessageW(stub, WM_QUIT, 0, 0)); });
  PokeStubMidStream(L"quitthr", 30, "WM_QUIT posted to the stub's thread", [](HWND stub) {
    EXPECT_TRUE(PostThreadMessageW(GetWindowThreadProcessId(stub, nullptr), WM_QUIT, 0, 0));
  });
}

// Any process can make a window of the popup manager's class and title; the
// stub hears only the process that owns the window it sends to.
TEST(Faults, ForgedPopupManagerWindowIsIgnoredAndTheRealOneHeard) {
  constexpr int kFrames = 20, kForged = 777;
  NamedEvent stop;
  const std::wstring peerOut = TempFile(L"peer"), record = TempFile(L"host"),
                     forgeOut = TempFile(L"forge");
  Process peer(L"popmgr-peer.exe", L"--echo-events", peerOut);
  ASSERT_TRUE(peer.Ok());
  ASSERT_TRUE(WaitUntil([&] { return PeerReady(peerOut); }, 20000ms, 50ms));
  Process host(L"fault_host.exe", StreamArgs(L"forged", kFrames, 50, record, stop));
  ASSERT_TRUE(host.Ok());
  ASSERT_TRUE(WaitUntil([&] { return !HostEvents(record).empty(); }, 30000ms, 50ms));

  Process forger(L"fault_host.exe", L"forge forged c1 " + std::to_wstring(kForged), forgeOut);
  ASSERT_TRUE(forger.Ok());
  EXPECT_EQ(forger.WaitExit(20000), 0);
  EXPECT_NE(ReadAll(forgeOut).find("forged=1"), std::string::npos);

  const bool allBack = WaitUntil(
      [&] { return HostEvents(record).size() >= static_cast<size_t>(kFrames); }, 30000ms, 50ms);
  stop.Set();
  EXPECT_EQ(host.WaitExit(40000), 0);
  const std::map<int, int> events = HostEvents(record);
  EXPECT_TRUE(allBack) << events.size() << " of " << kFrames << " echoes received";
  EXPECT_EQ(events.count(kForged), 0u) << "the forged event reached the client";
  for (int i = 1; i <= kFrames; ++i) EXPECT_EQ(events.count(i), 1u) << "echo " << i;
  std::printf("forged event %s; %zu echoes of the real popup manager received\n",
              events.count(kForged) ? "delivered" : "ignored", events.size());
}

}  // namespace
