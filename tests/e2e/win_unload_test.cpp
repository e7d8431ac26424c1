// A host whose callback makes the last UninitStub while its main thread then
// unloads the library at once, 20 times in a row: beside an answering popup
// manager (popmgr-peer.exe) and beside a hung one (a window whose thread
// never handles a message). Each run must end cleanly with no callback after
// the UninitStub returned. Every wait is bounded; every process started here
// is ended by its handle.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/win_process.h"

namespace {

using wintest::HasLineWith;
using wintest::Lines;
using wintest::NamedEvent;
using wintest::Process;
using wintest::TempFile;
using wintest::Unique;
using wintest::WaitForLineWith;

constexpr int kRuns = 20;

// The number after "key=" on the record's line that has it; -1 without one.
int Value(const std::wstring& path, const std::string& key) {
  for (const std::string& line : Lines(path))
    if (line.rfind(key + "=", 0) == 0) return std::atoi(line.c_str() + key.size() + 1);
  return -1;
}

// One host run; `mustUnload` asks that the library be gone before it exits.
void RunHostOnce(int run, DWORD unloadWaitMs, bool mustUnload) {
  SCOPED_TRACE("run " + std::to_string(run));
  const std::wstring record = TempFile(L"unload-record");
  const std::wstring name = Unique(L"unload");
  Process host(L"unload_host.exe",
               L"host " + name + L" \"" + record + L"\" " + std::to_wstring(unloadWaitMs));
  ASSERT_TRUE(host.Ok());
  EXPECT_EQ(host.WaitExit(unloadWaitMs + 30000), 0);
  EXPECT_TRUE(HasLineWith(record, "uninit=1"));
  EXPECT_TRUE(HasLineWith(record, "late=0"));
  // The state under test: the working thread still ran library code when
  // the host's FreeLibrary returned, and events reached the stub's window
  // while its shutdown ran.
  EXPECT_EQ(Value(record, "working_after_free"), 1);
  EXPECT_GT(Value(record, "sent_after_uninit"), 0);
  EXPECT_TRUE(HasLineWith(record, "done"));
  if (mustUnload) {
    EXPECT_TRUE(HasLineWith(record, "unloaded=1"));
  }
  for (const std::string& line : Lines(record)) std::printf("  %s\n", line.c_str());
  DeleteFileW(record.c_str());
}

TEST(Unload, CallbackUninitStubThenFreeLibraryWithAnAnsweringPopupManager) {
  const std::wstring out = TempFile(L"unload-peer");
  Process peer(L"popmgr-peer.exe", L"--hello-event 7 --echo-events", out);
  ASSERT_TRUE(peer.Ok());
  ASSERT_TRUE(WaitForLineWith(out, "\"event\":\"ready\"", 20000));
  // The drain to an answering popup manager is short: the library leaves
  // the process soon after FreeLibrary every time.
  for (int run = 1; run <= kRuns && !HasFailure(); ++run) RunHostOnce(run, 20000, true);
  peer.Kill();
  DeleteFileW(out.c_str());
}

TEST(Unload, CallbackUninitStubThenFreeLibraryWithAHungPopupManager) {
  NamedEvent stop;
  const std::wstring out = TempFile(L"unload-hung");
  Process hung(L"unload_host.exe", L"hung " + stop.Name(), out);
  ASSERT_TRUE(hung.Ok());
  ASSERT_TRUE(WaitForLineWith(out, "hung window ready", 20000));
  // The drain to a hung popup manager takes its bounded time; the host exits
  // while it runs (the library is still mapped for its own threads), except
  // the last run, which waits until the library has gone.
  for (int run = 1; run <= kRuns && !HasFailure(); ++run)
    RunHostOnce(run, run == kRuns ? 30000 : 300, run == kRuns);
  stop.Set();
  EXPECT_EQ(hung.WaitExit(10000), 0);
  DeleteFileW(out.c_str());
}

}  // namespace
