// Calls that overlap the host's last UninitStub, and a popup manager that
// answers from its window procedure while the stub drains, under Wine.
// Every wait is bounded; every process started here is ended by its handle.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "support/win_process.h"

namespace {

using wintest::Lines;
using wintest::NamedEvent;
using wintest::Process;
using wintest::TempFile;
using wintest::Unique;
using wintest::WaitForLine;

// How often each value follows "key=" on the record's lines.
std::map<std::string, int> Values(const std::wstring& path, const std::string& key) {
  std::map<std::string, int> values;
  for (const std::string& line : Lines(path))
    if (line.rfind(key + "=", 0) == 0) ++values[line.substr(key.size() + 1)];
  return values;
}

// A popup manager for one run, and the host that runs beside it.
struct Trial {
  explicit Trial(bool answer)
      : popMgrRecord(TempFile(L"overlap-popmgr")),
        hostRecord(TempFile(L"overlap-host")),
        out(TempFile(L"overlap-out")),
        popMgr(L"overlap_host.exe",
               L"popmgr \"" + popMgrRecord + L"\" " + stop.Name() + (answer ? L" 1" : L" 0"), out) {
  }
  ~Trial() {
    stop.Set();
    popMgr.WaitExit(10000);
    for (const std::wstring& path : {popMgrRecord, hostRecord, out}) DeleteFileW(path.c_str());
  }
  // Runs the host with these arguments; its exit code.
  long Host(const std::wstring& mode, const std::wstring& count) {
    Process host(L"overlap_host.exe",
                 mode + L" " + Unique(L"overlap") + L" \"" + hostRecord + L"\" " + count);
    return host.Ok() ? host.WaitExit(60000) : -2;
  }
  void Print() {
    for (const std::wstring* path : {&hostRecord, &popMgrRecord})
      for (const std::string& line : Lines(*path))
        if (line.rfind("accepted=", 0) != 0 && line.rfind("event=", 0) != 0)
          std::printf("  %s\n", line.c_str());
  }

  NamedEvent stop;
  const std::wstring popMgrRecord;
  const std::wstring hostRecord;
  const std::wstring out;
  Process popMgr;
};

// Three host threads post while the main thread makes the last UninitStub,
// ten times: no fault, every call that began after the gate closed returned
// 0, and every event accepted with 1 reached the popup manager exactly once.
TEST(Overlap, PostsOverlappingTheLastUninitStubArriveOnceEach) {
  for (int run = 1; run <= 10 && !HasFailure(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Trial r(false);
    ASSERT_TRUE(r.popMgr.Ok());
    ASSERT_TRUE(WaitForLine(r.out, "popmgr ready", 20000));
    EXPECT_EQ(r.Host(L"post", L"3"), 0);
    EXPECT_TRUE(WaitForLine(r.hostRecord, "done", 1000));
    EXPECT_EQ(Values(r.hostRecord, "fault").size(), 0u);
    EXPECT_EQ(Values(r.hostRecord, "late"), (std::map<std::string, int>{{"0", 3}}));
    const std::map<std::string, int> accepted = Values(r.hostRecord, "accepted");
    EXPECT_GT(accepted.size(), 60u);
    // The host's UninitStub returned after the drain: all of it is there.
    const std::map<std::string, int> arrived = Values(r.popMgrRecord, "event");
    EXPECT_EQ(arrived, accepted);
    for (const auto& [event, n] : accepted)
      if (arrived.count(event) == 0 || arrived.at(event) != n)
        ADD_FAILURE() << "accepted " << event << " x" << n << ", arrived x"
                      << (arrived.count(event) ? arrived.at(event) : 0);
    for (const auto& [event, n] : arrived)
      if (accepted.count(event) == 0) ADD_FAILURE() << "arrived unaccepted " << event << " x" << n;
    r.Print();
  }
}

// A popup manager that answers each event with a blocking send from its
// window procedure: the stub's working thread keeps taking those answers
// while it drains, so all 20 events posted right before the last UninitStub
// arrive, and every answer is taken.
TEST(Overlap, APopupManagerAnsweringFromItsWindowProcedureGetsEveryQueuedEvent) {
  for (int run = 1; run <= 5 && !HasFailure(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Trial r(true);
    ASSERT_TRUE(r.popMgr.Ok());
    ASSERT_TRUE(WaitForLine(r.out, "popmgr ready", 20000));
    EXPECT_EQ(r.Host(L"burst", L"20"), 0);
    EXPECT_EQ(Values(r.hostRecord, "accepted").size(), 20u);
    EXPECT_EQ(Values(r.popMgrRecord, "event").size(), 20u);
    EXPECT_EQ(Values(r.popMgrRecord, "answer"), (std::map<std::string, int>{{"1", 20}}));
    r.Print();
  }
}

}  // namespace
