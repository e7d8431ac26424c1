// Blocks of 1 to 32 MiB sent to the stub's window by the popup manager's
// process (large_sender.exe), then events of normal size, then the host's
// last UninitStub, in several rounds with a fresh host (fault_host.exe) each.
// The stub must deliver every normal event after the large ones and the
// UninitStub must return. Each send is bounded by the channel's time-out,
// every other wait here too; every process started here is ended by its
// handle. The sends' figures are printed.
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/win_process.h"

namespace {

using wintest::HasLine;
using wintest::Lines;
using wintest::NamedEvent;
using wintest::Process;
using wintest::TempFile;
using wintest::Unique;
using wintest::WaitForLine;

constexpr int kRounds = 3;
constexpr int kSmallEvents = 5;

// How often the host's client got each event.
std::map<int, int> Events(const std::wstring& record) {
  std::map<int, int> events;
  for (const std::string& line : Lines(record))
    if (line.rfind("event=", 0) == 0) ++events[std::stoi(line.substr(6))];
  return events;
}

void Round(int round) {
  SCOPED_TRACE("round " + std::to_string(round));
  const std::wstring name = Unique(L"large");
  const std::wstring hostRecord = TempFile(L"large-host"), senderRecord = TempFile(L"large-sender");
  NamedEvent stopHost, stopSender;
  Process sender(L"large_sender.exe", name + L" c1 \"" + senderRecord + L"\" " + stopSender.Name());
  ASSERT_TRUE(sender.Ok());
  Process host(L"fault_host.exe",
               L"stream " + name + L" 1 0 \"" + hostRecord + L"\" " + stopHost.Name());
  ASSERT_TRUE(host.Ok());

  // Six large sends of at most 5 s each, then five small ones.
  const bool sent = WaitForLine(senderRecord, "sends done", 90000);
  for (const std::string& line : Lines(senderRecord)) std::printf("  sender: %s\n", line.c_str());
  ASSERT_TRUE(sent);
  std::map<int, int> events;
  const DWORD start = GetTickCount();
  do {
    events = Events(hostRecord);
    bool all = true;
    for (int i = 1; i <= kSmallEvents; ++i) all = all && events[i] == 1;
    if (all) break;
    Sleep(50);
  } while (GetTickCount() - start < 20000);
  for (int i = 1; i <= kSmallEvents; ++i) EXPECT_EQ(events[i], 1) << "event " << i;
  // A large block whose send returned was handled by then.
  for (const std::string& line : Lines(senderRecord)) {
    if (line.rfind("big=", 0) != 0 || line.find(" sent=1") == std::string::npos) continue;
    const int mib = std::stoi(line.substr(4));
    EXPECT_EQ(events[1000 + mib], 1) << mib << " MiB";
  }

  stopHost.Set();
  EXPECT_EQ(host.WaitExit(30000), 0) << "the last UninitStub did not return";
  EXPECT_TRUE(HasLine(hostRecord, "done"));
  for (const std::string& line : Lines(hostRecord))
    if (line.rfind("uninit_ms=", 0) == 0) std::printf("  host: %s\n", line.c_str());
  stopSender.Set();
  EXPECT_EQ(sender.WaitExit(45000), 0);
  DeleteFileW(hostRecord.c_str());
  DeleteFileW(senderRecord.c_str());
}

TEST(LargeCopyData, BlocksUpTo32MiBThenEventsThenLastUninitStub) {
  for (int round = 1; round <= kRounds && !HasFailure(); ++round) Round(round);
}

}  // namespace
