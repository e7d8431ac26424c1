// Two processes over the real window API (run under Wine): channel_end.exe in
// the stub role and in the popup-manager role. Every wait is bounded and every
// process started here is ended by its handle.
#include <windows.h>

#include <gtest/gtest.h>

#include "support/wait.h"
#include "support/win_process.h"

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::WaitUntil;
using wintest::Lines;
using wintest::NamedEvent;
using wintest::Process;
using wintest::TempFile;

// channel_end.exe of this folder, in the role its arguments name.
Process ChannelEnd(const std::wstring& args) { return Process(L"channel_end.exe", args); }

// Bodies of the Register frames a popup manager recorded.
std::set<int> Registered(const std::vector<std::wstring>& records) {
  std::set<int> bodies;
  for (const auto& path : records)
    for (const std::string& line : Lines(path)) {
      size_t at = line.find("body=");
      if (line.rfind("type=1 ", 0) == 0 && at != std::string::npos)
        bodies.insert(std::stoi(line.substr(at + 5)));
    }
  return bodies;
}

// The processor times the stub recorded for itself, one a second.
std::vector<long> CpuSamples(const std::wstring& record) {
  std::vector<long> samples;
  for (const std::string& line : Lines(record))
    if (line.rfind("cpu_ms=", 0) == 0) samples.push_back(std::stol(line.substr(7)));
  return samples;
}

// Processor time the stub used over about 10 s, between two of its samples.
long CpuOverTenSeconds(const std::wstring& record) {
  size_t seen = CpuSamples(record).size();
  if (!WaitUntil([&] { return CpuSamples(record).size() > seen; }, 5000ms, 50ms)) return -1;
  const std::vector<long> first = CpuSamples(record);
  Sleep(9500);
  seen = CpuSamples(record).size();
  if (!WaitUntil([&] { return CpuSamples(record).size() > seen; }, 5000ms, 50ms)) return -1;
  const std::vector<long> last = CpuSamples(record);
  std::printf("samples %zu to %zu\n", first.size(), last.size());
  return last.back() - first.back();
}

// True once a popup manager's window exists: one just started is up.
bool PopMgrUp() {
  return WaitUntil(
      [] { return FindWindowW(wintest::kPopMgrClass, wintest::kPopMgrClass) != nullptr; }, 10000ms,
      20ms);
}

size_t Count(const std::wstring& path, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& line : Lines(path)) n += line.rfind(prefix, 0) == 0;
  return n;
}

std::wstring StubArgs(const std::wstring& name, int frames, int intervalMs,
                      const std::wstring& record, const NamedEvent& stop) {
  return L"stub " + name + L" " + std::to_wstring(frames) + L" " + std::to_wstring(intervalMs) +
         L" \"" + record + L"\" " + stop.Name();
}

std::wstring PopMgrArgs(const std::wstring& record, const NamedEvent& stop) {
  return L"popmgr \"" + record + L"\" " + stop.Name();
}

TEST(ChannelWine, PopupManagerStartedLateKilledAndRestartedLosesNoFrame) {
  constexpr int kFrames = 150;
  NamedEvent stubStop, popStop;
  const std::wstring stubRecord = TempFile(L"stub"), recA = TempFile(L"popA"),
                     recB = TempFile(L"popB");
  Process stub = ChannelEnd(StubArgs(L"winetest", kFrames, 20, stubRecord, stubStop));
  ASSERT_TRUE(stub.Ok());
  Sleep(1000);  // the stub queues while the popup manager is missing

  Process popA = ChannelEnd(PopMgrArgs(recA, popStop));
  ASSERT_TRUE(popA.Ok());
  ASSERT_TRUE(WaitUntil([&] { return Registered({recA}).size() >= 30; }, 20000ms, 50ms));
  popA.Kill();  // the popup manager dies mid-stream
  const size_t gotByA = Registered({recA}).size();
  Sleep(1000);

  Process popB = ChannelEnd(PopMgrArgs(recB, popStop));
  ASSERT_TRUE(popB.Ok());
  const bool all = WaitUntil(
      [&] {
        return Registered({recA, recB}).size() == kFrames;
      },
      40000ms, 50ms);
  const std::set<int> got = Registered({recA, recB});
  EXPECT_TRUE(all) << "delivered " << got.size() << " of " << kFrames;
  EXPECT_EQ(*got.begin(), 1);
  EXPECT_EQ(*got.rbegin(), kFrames);
  EXPECT_GT(Registered({recB}).size(), 0u);
  EXPECT_LT(gotByA, static_cast<size_t>(kFrames));
  // The Hello, queued before any popup manager existed, reached the first one.
  EXPECT_EQ(Count(recA, "type=5 name=winetest body=hello"), 1u);

  // Events came back for what the second popup manager received.
  const size_t byB = Count(recB, "type=1 ");
  EXPECT_TRUE(
      WaitUntil([&] { return Count(stubRecord, "event body=ack ") >= byB; }, 20000ms, 50ms));

  stubStop.Set();
  EXPECT_EQ(stub.WaitExit(30000), 0);
  popStop.Set();
  EXPECT_EQ(popB.WaitExit(20000), 0);
  std::printf("first popup manager got %zu frames, second %zu, stub events %zu\n", gotByA, byB,
              Count(stubRecord, "event body="));
}

TEST(ChannelWine, StubWhosePopupManagerIsAbsentIdles) {
  NamedEvent stubStop;
  const std::wstring stubRecord = TempFile(L"idle");
  Process stub = ChannelEnd(StubArgs(L"idle", 20, 0, stubRecord, stubStop));
  ASSERT_TRUE(stub.Ok());
  Sleep(1000);
  const long used = CpuOverTenSeconds(stubRecord);
  std::printf("stub without popup manager: %ld ms of processor time in 10 s\n", used);
  ASSERT_GE(used, 0);
  EXPECT_LT(used, 200);  // 2 %; a busy loop uses several seconds
  stubStop.Set();
  EXPECT_EQ(stub.WaitExit(30000), 0);
}

TEST(ChannelWine, StubWhosePopupManagerWentAwayIdlesAndDeliversLater) {
  constexpr int kFrames = 60;
  NamedEvent stubStop, popStop;
  const std::wstring stubRecord = TempFile(L"gone"), recA = TempFile(L"goneA"),
                     recB = TempFile(L"goneB");
  Process popA = ChannelEnd(PopMgrArgs(recA, popStop));
  ASSERT_TRUE(popA.Ok());
  ASSERT_TRUE(PopMgrUp());
  // One frame every 200 ms: frames keep coming while the popup manager is gone.
  Process stub = ChannelEnd(StubArgs(L"gone", kFrames, 200, stubRecord, stubStop));
  ASSERT_TRUE(stub.Ok());
  ASSERT_TRUE(WaitUntil([&] { return Registered({recA}).size() >= 3; }, 20000ms, 50ms));
  popA.Kill();

  Sleep(500);
  const long used = CpuOverTenSeconds(stubRecord);
  std::printf("stub after its popup manager died: %ld ms of processor time in 10 s\n", used);
  ASSERT_GE(used, 0);
  EXPECT_LT(used, 200);

  Process popB = ChannelEnd(PopMgrArgs(recB, popStop));
  ASSERT_TRUE(popB.Ok());
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Registered({recA, recB}).size() == kFrames;
      },
      30000ms, 50ms))
      << "delivered " << Registered({recA, recB}).size() << " of " << kFrames;
  stubStop.Set();
  EXPECT_EQ(stub.WaitExit(30000), 0);
  popStop.Set();
  EXPECT_EQ(popB.WaitExit(20000), 0);
}

TEST(ChannelWine, CloseWithAHungPopupManagerIsBounded) {
  NamedEvent stubStop, hungStop;
  const std::wstring stubRecord = TempFile(L"hung");
  Process hung = ChannelEnd(L"hung " + hungStop.Name());
  ASSERT_TRUE(hung.Ok());
  ASSERT_TRUE(PopMgrUp());
  Process stub = ChannelEnd(StubArgs(L"hungtest", 5, 0, stubRecord, stubStop));
  ASSERT_TRUE(stub.Ok());
  Sleep(1500);  // the first send is waiting for its time-out
  const DWORD start = GetTickCount();
  stubStop.Set();
  EXPECT_EQ(stub.WaitExit(40000), 0);
  const DWORD took = GetTickCount() - start;
  std::string closed;
  for (const std::string& line : Lines(stubRecord))
    if (line.rfind("closed_ms=", 0) == 0) closed = line.substr(10);
  std::printf("stub with a hung popup manager: exit %lu ms after the stop, Close %s ms\n",
              static_cast<unsigned long>(took), closed.c_str());
  // The drain limit (10 s) plus one send time-out (5 s), with room for start-up.
  ASSERT_FALSE(closed.empty());
  EXPECT_LE(std::stoul(closed), 10000u + 5000u + 1000u);
  EXPECT_GE(std::stoul(closed), 10000u - 5000u);  // it kept trying while the peer was there
  hungStop.Set();
  EXPECT_EQ(hung.WaitExit(20000), 0);
}

}  // namespace
