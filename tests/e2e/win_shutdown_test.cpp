// The end of a stub, seen from a host under Wine (shutdown_host.exe): the
// library unmapped and its file replaceable right after FreeLibrary, the
// working thread ended when the last UninitStub returns, a plug-in whose
// DllMain makes the last UninitStub, a call in flight on another thread
// while the library is unloaded, and a stale UninitStub beside a stub of two
// users. Every wait is bounded; every process is ended by its handle.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <utility>

#include "support/win_process.h"

namespace {

using wintest::HasLine;
using wintest::HasLineWith;
using wintest::Lines;
using wintest::Process;
using wintest::TempFile;
using wintest::Unique;

// The number after "key=" on the record's line that starts with it; -1 without one.
long Value(const std::wstring& record, const std::string& key) {
  for (const std::string& line : Lines(record))
    if (line.rfind(key + "=", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

// Each key's number on the record is the one given.
void ExpectValues(const std::wstring& record,
                  std::initializer_list<std::pair<const char*, long>> expected) {
  for (const auto& [key, value] : expected) EXPECT_EQ(Value(record, key), value) << key;
}

// Runs shutdown_host with `args` after the record's path; its exit code, or
// -1 when it did not end within `limitMs`. The record is printed.
long RunHost(const std::wstring& mode, const std::wstring& args, const std::wstring& record,
             DWORD limitMs) {
  Process host(L"shutdown_host.exe", mode + L" \"" + record + L"\" " + args);
  EXPECT_TRUE(host.Ok());
  const long code = host.WaitExit(limitMs);
  for (const std::string& line : Lines(record)) std::printf("  %s\n", line.c_str());
  return code;
}

TEST(Shutdown, AfterEachOfAHundredRoundsTheThreadHasEndedAndTheFileCanBeReplaced) {
  const std::wstring record = TempFile(L"shutdown-rounds");
  EXPECT_EQ(RunHost(L"rounds", L"100", record, 240000), 0);
  EXPECT_TRUE(HasLine(record, "done"));
  ExpectValues(record, {{"running_after_uninit", 0}, {"mapped_after_free", 0}, {"copy_failed", 0}});
  DeleteFileW(record.c_str());
}

// Two threads of the library wait for their end under the loader lock, one
// after the other: the send thread (inside the working thread's close) and
// the working thread, each at most a second once it has finished.
TEST(Shutdown, APluginsDllMainMakesTheLastUninitStubAndFreeLibraryReturns) {
  const std::wstring record = TempFile(L"shutdown-plugin");
  EXPECT_EQ(RunHost(L"plugin-free", Unique(L"plugin"), record, 30000), 0);
  const long freeMs = Value(record, "free_ms");
  EXPECT_GE(freeMs, 0);
  EXPECT_LT(freeMs, 5000);
  DeleteFileW(record.c_str());
}

TEST(Shutdown, AProcessExitingWithThePluginLoadedEndsWithItsOwnExitCode) {
  const std::wstring record = TempFile(L"shutdown-exit");
  EXPECT_EQ(RunHost(L"plugin-exit", Unique(L"exit") + L" 37", record, 30000), 37);
  EXPECT_TRUE(HasLine(record, "exiting"));
  DeleteFileW(record.c_str());
}

TEST(Shutdown, FreeLibraryRightAfterTheLastUninitStubWaitsForACallInFlight) {
  const std::wstring record = TempFile(L"shutdown-inflight");
  EXPECT_EQ(RunHost(L"inflight", Unique(L"inflight"), record, 30000), 0);
  EXPECT_FALSE(HasLineWith(record, "fault="));
  EXPECT_TRUE(HasLine(record, "freed=1"));
  // The post returned (0: it found the queue closed behind the shutdown).
  EXPECT_GE(Value(record, "post"), 0);
  // UninitStub came back once the other thread's GetId (1.5 s) had returned.
  EXPECT_GE(Value(record, "uninit_ms"), 1000);
  DeleteFileW(record.c_str());
}

TEST(Shutdown, AStaleUninitStubLeavesTheFreshStubToItsSecondUser) {
  const std::wstring record = TempFile(L"shutdown-twousers");
  EXPECT_EQ(RunHost(L"twousers", Unique(L"two"), record, 30000), 0);
  ExpectValues(record, {{"same", 1}, {"register", 1}, {"window", 1}, {"window_after_last", 0}});
  DeleteFileW(record.c_str());
}

}  // namespace
