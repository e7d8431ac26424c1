// The stub's life cycle through GetPopMgr, over the simulated windows, with a
// fake popup manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <utility>
#include <vector>
#include <stdexcept>
#include <thread>

#include "PopMgr/IPopMgr.h"
#include "common/pb/popinteract.pb.h"
#include "platform/sim/facility.h"
#include "platform/sim/sim_report_thread.h"
#include "platform/sim/sim_window.h"
#include "stub/popmgr_stub.h"
#include "support/stub_world.h"

using namespace PopMgr;

namespace {

using PopMgr::CPopMgrStub;
using testsupport::FakePopMgr;
using testsupport::Frame;
using testsupport::MakeFrame;
using testsupport::TestClient;
using testsupport::TestLog;

const PopMgrWChar* W(const char16_t* text) { return reinterpret_cast<const PopMgrWChar*>(text); }

// Without a product: the marker of the logger's default folder, the stub's
// log in APPDATA\Log, named after the host executable host.exe.
const char16_t kAppData[] = u"C:\\Users\\tester\\AppData\\Roaming";
const std::u16string kStubLog = std::u16string(kAppData) + u"\\Log\\host_PopMgrStub.log";

plat::WindowHandle StubWindow(const std::u16string& stubName) {
  const std::u16string cls = std::u16string(PopMgr::kStubWindowPrefix) + stubName;
  return plat::FindTopLevelWindow(cls, cls);
}

std::string EventBytes(const std::string& id, int type) {
  PopMgrPb::PopMgrToClientEvent event;
  event.set_groupid("g");
  event.set_id(id);
  event.set_type(type);
  return event.SerializeAsString();
}

IPC::Message EventFrame(const std::u16string& stub, const std::string& id, int type) {
  return MakeFrame(IPC::ROUTING_CONFIG_CENTER_STUB, IPC::MSG_TYPE_POPMGR_TO_CLIENT_EVENT, stub,
                   EventBytes(id, type));
}

int Register(PopMgr::IPopMgr* stub, TestClient& client) {
  return stub->RegisterClient(&client, W(u"g"), 1, 2, W(u"e.exe"), W(u"c"), 3);
}

class StubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::sim::ResetAll();
    plat::sim::AddFile(std::u16string(kAppData) +
                       u"\\S-9DAD19F1-152D-4144-AEE5-2B4B4259C8BF\\Log\\PopMgr.log.on");
  }
  // InitStub starts a detached "run" report; none may outlive the test.
  void TearDown() override { EXPECT_TRUE(plat::sim::WaitForLibraryThreads(5000)); }
  int Lines(const std::u16string& line, const std::u16string& log = kStubLog) {
    return TestLog::CountLines(line, log);
  }

  testsupport::ShortTimings m_timings;
};

TEST_F(StubTest, TwoGetPopMgrAndOneUninitStubLeaveTheStubRunning) {
  FakePopMgr fake;
  PopMgr::IPopMgr* first = GetPopMgr();
  PopMgr::IPopMgr* second = GetPopMgr();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->InitStub(W(u"abc")), 1);
  first->UninitStub();
  ASSERT_TRUE(StubWindow(u"abc"));

  TestClient a(u"A", u"x");
  EXPECT_EQ(Register(second, a), 1);
  ASSERT_TRUE(fake.WaitForFrames(1));
  second->UninitStub();
  // Shut down: the working thread has ended and its window with it.
  EXPECT_FALSE(StubWindow(u"abc"));
  EXPECT_EQ(Lines(u"stub working thread quit"), 1);

  // A fresh stub: not initialised, with an empty registry.
  PopMgr::IPopMgr* fresh = GetPopMgr();
  ASSERT_NE(fresh, nullptr);
  EXPECT_FALSE(static_cast<CPopMgrStub*>(fresh)->IsInitialized());
  EXPECT_FALSE(StubWindow(u"abc"));
  EXPECT_EQ(Register(fresh, a), 1);
  EXPECT_EQ(fresh->InitStub(W(u"abc")), 1);
  EXPECT_TRUE(StubWindow(u"abc"));
  fresh->UninitStub();
  EXPECT_EQ(Lines(u"stub working thread running..."), 2);
  EXPECT_EQ(Lines(u"stub working thread quit"), 2);
  EXPECT_EQ(Lines(u"Start init stub abc"), 2);
}

TEST_F(StubTest, InitStubWithoutNameThenTwiceStartsOneThread) {
  FakePopMgr fake;
  PopMgr::IPopMgr* stub = GetPopMgr();
  EXPECT_EQ(stub->InitStub(nullptr), 0);
  EXPECT_FALSE(StubWindow(u""));
  EXPECT_EQ(stub->InitStub(W(u"abc")), 1);
  const plat::WindowHandle window = StubWindow(u"abc");
  EXPECT_EQ(stub->InitStub(W(u"other")), 1);
  EXPECT_FALSE(StubWindow(u"other"));
  EXPECT_EQ(StubWindow(u"abc"), window);
  EXPECT_EQ(Lines(u"Start init stub abc"), 1);
  EXPECT_EQ(Lines(u"stub working thread running..."), 1);
  EXPECT_EQ(Lines(u"check popmgr wnd not exits."), 0);
  stub->UninitStub();
}

TEST_F(StubTest, StubWindowBelongsToTheWorkingThreadAndCarriesEvents) {
  FakePopMgr fake;
  PopMgr::IPopMgr* stub = GetPopMgr();
  ASSERT_EQ(stub->InitStub(W(u"abc")), 1);
  // The window exists as soon as InitStub has returned.
  const plat::WindowHandle window = StubWindow(u"abc");
  ASSERT_TRUE(window);
  const uint32_t working = plat::sim::WindowOwnerThread(window);
  EXPECT_NE(working, plat::CurrentThreadId());
  // WM_COPYDATA from lower integrity is let through to this window.
  EXPECT_TRUE(plat::sim::LowerIntegrityCopyDataAllowed(window));

  TestClient a(u"A", u"x");
  ASSERT_EQ(Register(stub, a), 1);
  stub->DelClient(nullptr);
  // A window message that is not a frame does not end the loop.
  ASSERT_TRUE(plat::PostWindowMessage(window, plat::kWmUser, 0, 0));
  ASSERT_TRUE(fake.SendToStub(u"abc", EventFrame(u"abc", "A", 6)));
  std::vector<TestClient::Call> calls = a.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].isEvent);
  EXPECT_EQ(calls[0].event, 6);
  EXPECT_EQ(calls[0].thread, working);
  EXPECT_EQ(calls[1].thread, working);

  EXPECT_EQ(stub->SendHello(&a), 1);
  EXPECT_EQ(stub->PostEvent(&a, 8), 1);
  EXPECT_EQ(stub->PostEventPb(&a, "xy", 2), 1);
  stub->DelClient(&a);
  ASSERT_TRUE(fake.WaitForFrames(5));
  std::vector<uint32_t> types;
  for (const Frame& f : fake.Frames()) types.push_back(f.type);
  EXPECT_EQ(types, (std::vector<uint32_t>{1, 5, 3, 3, 2}));
  stub->UninitStub();
}

TEST_F(StubTest, InitStubWithoutPopupManagerSucceedsAndSaysSo) {
  PopMgr::IPopMgr* stub = GetPopMgr();
  EXPECT_EQ(stub->InitStub(W(u"abc")), 1);
  EXPECT_TRUE(StubWindow(u"abc"));
  EXPECT_EQ(Lines(u"check popmgr wnd not exits."), 1);
  stub->UninitStub();
}

TEST_F(StubTest, OperationsBeforeInitStubAreQueuedWithAnEmptyStubName) {
  FakePopMgr fake;
  PopMgr::IPopMgr* stub = GetPopMgr();
  TestClient a(u"A", u"x");
  EXPECT_EQ(Register(stub, a), 1);
  EXPECT_EQ(stub->InitStub(W(u"abc")), 1);
  ASSERT_TRUE(fake.WaitForFrames(1));
  EXPECT_EQ(fake.Frames()[0].type, IPC::MSG_TYPE_REGISTER);
  EXPECT_EQ(fake.Frames()[0].stub, u"");
  EXPECT_EQ(stub->SendHello(&a), 1);
  ASSERT_TRUE(fake.WaitForFrames(2));
  EXPECT_EQ(fake.Frames()[1].stub, u"abc");
  stub->UninitStub();
}

TEST_F(StubTest, WithTheViewerTheStubNameAndLogFollowTheProduct) {
  plat::sim::SetModulePath(u"C:\\App\\bin\\PopMgrSub.dll");
  plat::sim::AddFile(u"C:\\App\\VistraViewer.exe");
  plat::sim::SetExecutablePath(u"C:\\App\\app.exe");
  plat::sim::AddFile(std::u16string(kAppData) + u"\\Vistra\\Log\\PopMgr.log.on");
  PopMgr::IPopMgr* stub = GetPopMgr();
  EXPECT_EQ(stub->InitStub(W(u"abc")), 1);
  EXPECT_TRUE(StubWindow(u"abc_zelt"));
  EXPECT_EQ(Lines(u"Start init stub abc_zelt",
                  std::u16string(kAppData) + u"\\Vistra\\Log\\app_PopMgrStub.log"),
            1);
  stub->UninitStub();
}

// Runs `body` on a thread of its own; a body that has not returned within 10 s
// is a deadlock, and the process ends rather than hang.
void FinishesOrDeadlock(const char* what, const std::function<void()>& body) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread([&body, &done] {
    body();
    done.set_value();
  }).detach();
  if (finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: %s\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
}

// A client on the heap whose callbacks count as late once the host's last
// UninitStub has returned.
struct LateCounter {
  std::atomic<bool> uninitReturned{false};
  std::atomic<int> late{0};
};

TEST_F(StubTest, UninitStubFromACallbackEndsDeliveryBeforeItReturns) {
  FakePopMgr fake;
  PopMgr::IPopMgr* stub = GetPopMgr();
  ASSERT_EQ(stub->InitStub(W(u"abc")), 1);
  auto* a = new TestClient(u"A", u"x");
  ASSERT_EQ(Register(stub, *a), 1);
  LateCounter counter;
  std::atomic<bool> inCallback{false};
  const plat::WindowHandle window = StubWindow(u"abc");
  a->OnEventHook = [&](int event) {
    if (counter.uninitReturned) {
      ++counter.late;
      return;
    }
    if (event != 1) return;
    inCallback = true;
    // A second event waits at the window while this one is handled.
    testsupport::WaitUntil([&] { return plat::sim::CopyDataSends(window) >= 2; });
    stub->UninitStub();
    counter.uninitReturned = true;
    delete a;  // the host frees its client once UninitStub has returned
  };
  std::thread first([&] { fake.SendToStub(u"abc", EventFrame(u"abc", "A", 1)); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return inCallback.load(); }));
  std::thread second([&] { fake.SendToStub(u"abc", EventFrame(u"abc", "A", 2)); });
  first.join();
  second.join();
  EXPECT_EQ(counter.late.load(), 0);

  // The working thread closes the channel on its own and ends.
  EXPECT_TRUE(testsupport::WaitUntil([] { return !StubWindow(u"abc"); }));
  EXPECT_TRUE(testsupport::WaitUntil([this] { return Lines(u"stub working thread quit") == 1; }));
  EXPECT_EQ(Lines(u"UninitStub called on the stub working thread, shutdown deferred"), 1);
}

// The stub that made its last UninitStub in a callback is no longer handed
// out, not even on its own working thread: a fresh stub of the same name gets
// a window of its own beside the closing one, and frames flow both ways.
TEST_F(StubTest, GetPopMgrAfterUninitStubInACallbackGivesAFreshStubBesideTheClosingOne) {
  FakePopMgr fake;
  PopMgr::IPopMgr* stub = GetPopMgr();
  ASSERT_EQ(stub->InitStub(W(u"abc")), 1);
  const plat::WindowHandle oldWindow = StubWindow(u"abc");
  TestClient a(u"A", u"x");
  TestClient b(u"B", u"y");
  ASSERT_EQ(Register(stub, a), 1);
  PopMgr::IPopMgr* fresh = nullptr;
  plat::WindowHandle freshWindow;
  a.OnEventHook = [&](int) {
    stub->UninitStub();
    fresh = GetPopMgr();
    if (fresh == stub) return;
    EXPECT_EQ(fresh->InitStub(W(u"abc")), 1);
    freshWindow = StubWindow(u"abc");
    EXPECT_EQ(Register(fresh, b), 1);
  };
  ASSERT_TRUE(fake.SendToStub(u"abc", EventFrame(u"abc", "A", 1)));
  a.OnEventHook = nullptr;
  ASSERT_NE(fresh, nullptr);
  ASSERT_NE(fresh, stub);
  ASSERT_TRUE(freshWindow);
  EXPECT_NE(freshWindow, oldWindow);
  EXPECT_NE(plat::sim::WindowOwnerThread(freshWindow), plat::sim::WindowOwnerThread(oldWindow));

  // The old window goes with the old thread; the fresh one stays and works.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !plat::IsWindow(oldWindow); }));
  EXPECT_EQ(StubWindow(u"abc"), freshWindow);
  ASSERT_TRUE(fake.SendToStub(u"abc", EventFrame(u"abc", "B", 3)));
  EXPECT_EQ(b.CallCount(), 2u);
  EXPECT_EQ(fresh->SendHello(&b), 1);
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    for (const Frame& f : fake.Frames())
      if (f.type == IPC::MSG_TYPE_HELLO && f.stub == u"abc") return true;
    return false;
  }));
  fresh->UninitStub();
  EXPECT_FALSE(StubWindow(u"abc"));
}

// With no later GetPopMgr the old stub and its thread still go.
TEST_F(StubTest, UninitStubInACallbackLeavesNoThreadBehind) {
  FakePopMgr fake;
  PopMgr::IPopMgr* stub = GetPopMgr();
  ASSERT_EQ(stub->InitStub(W(u"abc")), 1);
  TestClient a(u"A", u"x");
  ASSERT_EQ(Register(stub, a), 1);
  a.OnEventHook = [stub](int) { stub->UninitStub(); };
  ASSERT_TRUE(fake.SendToStub(u"abc", EventFrame(u"abc", "A", 1)));
  EXPECT_TRUE(plat::sim::WaitForLibraryThreads(5000));
  EXPECT_EQ(plat::sim::LibraryReferences(), 0);
  EXPECT_EQ(Lines(u"stub working thread quit"), 1);
}

// A callback's GetPopMgr while another thread's last UninitStub waits for the
// working thread: neither waits for the other.
TEST_F(StubTest, GetPopMgrInACallbackDuringUninitStubOnAnotherThreadDoesNotDeadlock) {
  FakePopMgr fake;
  PopMgr::IPopMgr* stub = GetPopMgr();
  ASSERT_EQ(stub->InitStub(W(u"abc")), 1);
  TestClient a(u"A", u"x");
  ASSERT_EQ(Register(stub, a), 1);
  std::atomic<bool> inCallback{false};
  std::atomic<bool> uninitCalled{false};
  PopMgr::IPopMgr* inner = nullptr;
  a.OnEventHook = [&](int) {
    inCallback = true;
    testsupport::WaitUntil([&] { return uninitCalled.load(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // inside UninitStub by now
    inner = GetPopMgr();
  };
  FinishesOrDeadlock("GetPopMgr in a callback during UninitStub", [&] {
    std::thread sender([&] { fake.SendToStub(u"abc", EventFrame(u"abc", "A", 1)); });
    testsupport::WaitUntil([&] { return inCallback.load(); });
    uninitCalled = true;
    stub->UninitStub();
    sender.join();
  });
  // The callback came after the last UninitStub began: it got a fresh stub,
  // which it balances like any other.
  ASSERT_NE(inner, nullptr);
  EXPECT_NE(inner, stub);
  EXPECT_FALSE(static_cast<CPopMgrStub*>(inner)->IsInitialized());
  inner->UninitStub();
}

// The event numbers that reached the popup manager, in arrival order.
std::vector<unsigned long> ArrivedEvents(const std::vector<Frame>& frames) {
  std::vector<unsigned long> events;
  for (const Frame& f : frames) {
    if (f.type != IPC::MSG_TYPE_CLIENT_TO_POPMGR_EVENT) continue;
    PopMgrPb::ClientToPopMgrEvent event;
    if (event.ParseFromString(f.bytes)) events.push_back(static_cast<uint32_t>(event.type()));
  }
  return events;
}

// Host threads post while another makes the last UninitStub: a call in
// flight finishes on live state, one that begins later returns 0 (also on
// the old pointer after UninitStub returned), and every event accepted with
// 1 reaches the popup manager exactly once.
TEST_F(StubTest, PostsOverlappingTheLastUninitStubAreSafeAndCountedExactly) {
  // A drain long enough for every accepted frame.
  PopMgr::SetChannelTimingsForTest({2000, 20, 60000});
  constexpr int kThreads = 4;
  constexpr unsigned long kMaxPosts = 3000;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    FakePopMgr fake;
    PopMgr::IPopMgr* stub = GetPopMgr();
    ASSERT_EQ(stub->InitStub(W(u"abc")), 1);
    TestClient client(u"A", u"x");
    ASSERT_EQ(Register(stub, client), 1);
    std::atomic<int> going{0};
    std::atomic<bool> uninitReturned{false};
    std::vector<std::vector<unsigned long>> accepted(kThreads);
    std::vector<int> lateResults(kThreads, -1);
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&, t] {
        for (unsigned long i = 0; i < kMaxPosts; ++i) {
          const unsigned long event = static_cast<unsigned long>(t) * 100000ul + i;
          if (stub->PostEvent(&client, event) != 1) break;
          accepted[t].push_back(event);
          if (i == 20) ++going;
          std::this_thread::yield();
        }
        // Calls after the host's UninitStub returned meet the closed gate.
        testsupport::WaitUntil([&] { return uninitReturned.load(); });
        lateResults[t] =
            stub->PostEvent(&client, 7) + stub->SendHello(&client) + stub->InitStub(W(u"abc"));
        stub->DelClient(&client);
      });
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] { return going.load() == kThreads; }));
    stub->UninitStub();
    uninitReturned = true;
    for (std::thread& t : posters) t.join();
    EXPECT_FALSE(StubWindow(u"abc"));

    std::multiset<unsigned long> expected;
    size_t stopped = 0;
    for (int t = 0; t < kThreads; ++t) {
      expected.insert(accepted[t].begin(), accepted[t].end());
      if (accepted[t].size() < kMaxPosts) ++stopped;
      EXPECT_EQ(lateResults[t], 0);
    }
    // The posters were still going when the gate closed.
    EXPECT_GT(stopped, 0u);
    const std::vector<unsigned long> arrived = ArrivedEvents(fake.Frames());
    EXPECT_EQ(std::multiset<unsigned long>(arrived.begin(), arrived.end()), expected);
  }
  EXPECT_EQ(Lines(u"stub working thread quit"), 8);
  EXPECT_FALSE(TestLog::Contains(u"Channel discarded", kStubLog));
}

// The old pointer after the last UninitStub returned: its calls return 0 and
// an extra UninitStub on it does not count the fresh stub down. The fresh
// stub has two users: after the first one's UninitStub it still works for
// the second, whose UninitStub ends it.
TEST_F(StubTest, AStaleStubNeitherWorksNorEndsTheFreshOne) {
  FakePopMgr fake;
  PopMgr::IPopMgr* old = GetPopMgr();
  ASSERT_EQ(old->InitStub(W(u"abc")), 1);
  old->UninitStub();
  PopMgr::IPopMgr* fresh = GetPopMgr();
  ASSERT_NE(fresh, old);
  ASSERT_EQ(GetPopMgr(), fresh);  // the second user
  ASSERT_EQ(fresh->InitStub(W(u"abc")), 1);
  TestClient a(u"A", u"x");
  EXPECT_EQ(Register(old, a), 0);
  EXPECT_EQ(old->InitStub(W(u"abc")), 0);
  old->UninitStub();
  EXPECT_TRUE(StubWindow(u"abc"));
  fresh->UninitStub();  // the first user's
  EXPECT_TRUE(StubWindow(u"abc"));
  EXPECT_EQ(Register(fresh, a), 1);
  EXPECT_EQ(fresh->PostEvent(&a, 5), 1);
  fresh->UninitStub();  // the second user's
  EXPECT_FALSE(StubWindow(u"abc"));
}

// A call that another thread is making (its client's GetId takes a while)
// when the last UninitStub comes: UninitStub returns only once it is over,
// so the host may unload the library at once.
TEST_F(StubTest, TheLastUninitStubWaitsForACallInFlightOnAnotherThread) {
  FakePopMgr fake;
  PopMgr::IPopMgr* stub = GetPopMgr();
  ASSERT_EQ(stub->InitStub(W(u"abc")), 1);
  struct SlowId : TestClient {
    using TestClient::TestClient;
    std::atomic<bool> slow{false}, inside{false}, done{false};
    int POPMGR_THISCALL GetId(PopMgrWChar* buffer, int capacity) override {
      if (slow) {
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        done = true;
      }
      return TestClient::GetId(buffer, capacity);
    }
  } client(u"A", u"x");
  ASSERT_EQ(Register(stub, client), 1);
  client.slow = true;
  std::thread poster([&] { (void)stub->PostEvent(&client, 5); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return client.inside.load(); }));
  stub->UninitStub();
  EXPECT_TRUE(client.done);
  poster.join();
  EXPECT_EQ(Lines(u"Shutdown stopped waiting for the calls on other threads to return after "
                  u"5000 ms"),
            0);
}

// A system that does not end a library thread once it has finished (a host
// holding the loader lock): UninitStub waits the bound for each of the two
// threads, logs it, and returns; the threads end once the system lets them.
TEST_F(StubTest, TheLastUninitStubReturnsWhenTheSystemDoesNotEndItsThreads) {
  PopMgr::IPopMgr* stub = GetPopMgr();
  ASSERT_EQ(stub->InitStub(W(u"abc")), 1);
  plat::sim::HoldLibraryThreadEnds(true);
  FinishesOrDeadlock("UninitStub while thread ends are held", [&] { stub->UninitStub(); });
  EXPECT_EQ(Lines(u"Shutdown stopped waiting for the channel send thread to end after 1000 ms"), 1);
  EXPECT_EQ(Lines(u"Shutdown stopped waiting for the stub working thread to end after 1000 ms"), 1);
  EXPECT_GT(plat::sim::LibraryReferences(), 0);
  plat::sim::HoldLibraryThreadEnds(false);
}

// A client whose GetId makes the host's last UninitStub, inside RegisterClient
// on a host thread: UninitStub returns once the working thread has ended,
// the call it interrupted finishes with 0, and the stub's state goes with it.
TEST_F(StubTest, LastUninitStubInsideAHostCallOfTheStubReturns) {
  FakePopMgr fake;
  PopMgr::IPopMgr* stub = GetPopMgr();
  ASSERT_EQ(stub->InitStub(W(u"abc")), 1);
  struct UninitInGetId : TestClient {
    using TestClient::TestClient;
    PopMgr::IPopMgr* stub = nullptr;
    int POPMGR_THISCALL GetId(PopMgrWChar* buffer, int capacity) override {
      if (PopMgr::IPopMgr* s = std::exchange(stub, nullptr)) s->UninitStub();
      return TestClient::GetId(buffer, capacity);
    }
  } client(u"A", u"x");
  client.stub = stub;
  int result = -1;
  FinishesOrDeadlock("the last UninitStub inside RegisterClient",
                     [&] { result = Register(stub, client); });
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(StubWindow(u"abc"));
  EXPECT_EQ(Lines(u"stub working thread quit"), 1);
  EXPECT_EQ(stub->PostEvent(&client, 1), 0);
  // Its own thread's call is not waited for.
  EXPECT_FALSE(TestLog::Contains(u"Shutdown stopped waiting", kStubLog));
}

// A popup manager that answers each event from its window procedure with a
// blocking send to the stub's window, and answers the first only once the
// working thread has left its loop: the drain goes on handling those answers
// (the stopped registry drops them), so every queued event reaches it.
TEST_F(StubTest, TheDrainHandlesAnswersSentFromThePopupManagersWindowProcedure) {
  std::atomic<FakePopMgr*> self{nullptr};
  std::atomic<int> events{0};
  std::atomic<int> answered{0};
  FakePopMgr fake([&](const Frame& frame) {
    if (frame.type != IPC::MSG_TYPE_CLIENT_TO_POPMGR_EVENT) return;
    if (events++ == 0) {
      EXPECT_TRUE(testsupport::WaitUntil([&] { return Lines(u"stub working thread quit") == 1; }));
    }
    if (FakePopMgr* f = self.load())
      if (f->SendToStub(u"abc", EventFrame(u"abc", "A", 9))) ++answered;
  });
  self = &fake;
  PopMgr::IPopMgr* stub = GetPopMgr();
  ASSERT_EQ(stub->InitStub(W(u"abc")), 1);
  TestClient a(u"A", u"x");
  ASSERT_EQ(Register(stub, a), 1);
  constexpr int kEvents = 20;
  for (int i = 0; i < kEvents; ++i)
    ASSERT_EQ(stub->PostEvent(&a, static_cast<unsigned long>(i)), 1);
  stub->UninitStub();
  EXPECT_EQ(events.load(), kEvents);
  EXPECT_EQ(answered.load(), kEvents);
  EXPECT_EQ(Lines(u"OnPopMgrToClientEvent strId=A dropped, stub stopped"), kEvents);
  EXPECT_EQ(a.CallCount(), 0u);
  EXPECT_FALSE(TestLog::Contains(u"Channel discarded", kStubLog));
}

// The working thread's end needs no posted message: with posts to thread
// queues failing (as to a full queue), the last UninitStub still returns.
TEST_F(StubTest, TheLastUninitStubDoesNotDependOnAPostedQuit) {
  FakePopMgr fake;
  PopMgr::IPopMgr* stub = GetPopMgr();
  ASSERT_EQ(stub->InitStub(W(u"abc")), 1);
  const uint32_t working = static_cast<CPopMgrStub*>(stub)->ThreadId();
  ASSERT_NE(working, 0u);
  plat::sim::SetThreadPostsFail(true);
  std::atomic<bool> returned{false};
  std::thread host([&] {
    stub->UninitStub();
    returned = true;
  });
  const bool ended =
      testsupport::WaitUntil([&] { return returned.load(); }, std::chrono::milliseconds(5000));
  plat::sim::SetThreadPostsFail(false);
  // Releases a thread that waits for a quit, so that the test ends either way.
  if (!ended) plat::PostQuitToThread(working);
  host.join();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(StubWindow(u"abc"));
}

// Frames queued by a stub that was never initialised go with it.
TEST_F(StubTest, UninitStubOfAnUninitialisedStubDropsItsQueuedFrames) {
  FakePopMgr fake;
  PopMgr::IPopMgr* stub = GetPopMgr();
  TestClient a(u"A", u"x");
  ASSERT_EQ(Register(stub, a), 1);
  stub->UninitStub();

  PopMgr::IPopMgr* fresh = GetPopMgr();
  ASSERT_EQ(fresh->InitStub(W(u"abc")), 1);
  TestClient b(u"B", u"y");
  ASSERT_EQ(Register(fresh, b), 1);
  ASSERT_TRUE(fake.WaitForFrames(1));
  fresh->UninitStub();
  const std::vector<Frame> frames = fake.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].stub, u"abc");
  PopMgrPb::Register sent;
  ASSERT_TRUE(sent.ParseFromString(frames[0].bytes));
  EXPECT_EQ(sent.id(), "B");
}

// A client whose callbacks throw C++ exceptions: they stay inside the stub.
class ThrowingClient : public TestClient {
 public:
  ThrowingClient() : TestClient(u"T", u"x") {}
  int POPMGR_THISCALL GetId(PopMgrWChar*, int) override { throw std::runtime_error("GetId"); }
};

TEST_F(StubTest, ExceptionsFromTheHostEndNoCallOfTheInterface) {
  FakePopMgr fake;
  PopMgr::IPopMgr* stub = GetPopMgr();
  ASSERT_EQ(stub->InitStub(W(u"abc")), 1);
  ThrowingClient t;
  int result = -1;
  EXPECT_NO_THROW(result = Register(stub, t));
  EXPECT_EQ(result, 0);
  EXPECT_NO_THROW(result = stub->SendHello(&t));
  EXPECT_EQ(result, 0);
  EXPECT_NO_THROW(result = stub->PostEvent(&t, 1));
  EXPECT_EQ(result, 0);
  EXPECT_NO_THROW(stub->DelClient(&t));
  stub->UninitStub();
}

// A stub whose working thread cannot be created.
class NoThreadStub : public CPopMgrStub {
 public:
  bool Start() override { return false; }
};

TEST_F(StubTest, InitStubDoesNotWaitForAThreadThatCouldNotStart) {
  auto stub = std::make_unique<NoThreadStub>();
  EXPECT_EQ(stub->InitStub(W(u"abc")), 0);
  EXPECT_FALSE(stub->IsInitialized());
  EXPECT_FALSE(StubWindow(u"abc"));
  EXPECT_EQ(stub->InitStub(W(u"abc")), 0);  // tried again, still no thread
  // One stub object announces its start (the line and the run report) once.
  EXPECT_EQ(Lines(u"Start init stub abc"), 1);
}

// A client that writes raw units into the id and age-stage buffers and
// returns chosen results from every callback; it notes each buffer it was
// handed that was not a zero-filled one of 260 units.
class RawClient : public TestClient {
 public:
  RawClient(std::u16string idUnits, std::u16string stageUnits, int result)
      : TestClient(u"", u""),
        m_idUnits(std::move(idUnits)),
        m_stageUnits(std::move(stageUnits)),
        m_result(result) {}
  int POPMGR_THISCALL GetId(PopMgrWChar* buffer, int capacity) override {
    return Write(m_idUnits, buffer, capacity);
  }
  int POPMGR_THISCALL GetAgeStage(PopMgrWChar* buffer, int capacity) override {
    return Write(m_stageUnits, buffer, capacity);
  }
  int POPMGR_THISCALL OnEventData(const char* data, int length) override {
    TestClient::OnEventData(data, length);
    return m_result;
  }
  int POPMGR_THISCALL OnEvent(int event) override {
    TestClient::OnEvent(event);
    return m_result;
  }
  std::atomic<int> badBuffers{0};

 private:
  int Write(const std::u16string& units, PopMgrWChar* buffer, int capacity) {
    if (capacity != 260 || std::any_of(buffer, buffer + 260, [](PopMgrWChar c) { return c; }))
      ++badBuffers;
    std::copy(units.begin(), units.begin() + std::min<size_t>(units.size(), 260), buffer);
    return m_result;
  }
  const std::u16string m_idUnits, m_stageUnits;
  const int m_result;
};

// The id and the age stage are the units up to the first 0 or the buffer's
// end, whatever GetId and GetAgeStage return; every operation reads them the
// same way, an event finds the client by that id alone, and what OnEvent and
// OnEventData return changes nothing.
TEST_F(StubTest, ClientTextsEndAtTheirTerminatorOrTheBufferAndNoCallbackResultCounts) {
  struct Case {
    const char* what;
    std::u16string idUnits;
    std::u16string stageUnits;
    int result;
    std::string id;  // as the popup manager receives it
    std::string stage;
  };
  const Case cases[] = {
      {"terminated, result -1", std::u16string(u"neg\0", 4), u"s1", -1, "neg", "s1"},
      {"units after the terminator", std::u16string(u"cut\0zz", 6), std::u16string(u"s\0t", 3), 6,
       "cut", "s"},
      {"all 260 units, no terminator", std::u16string(260, u'i'), std::u16string(260, u's'), 260,
       std::string(260, 'i'), std::string(260, 's')},
      {"result beyond the capacity", u"big", u"s2", 100000, "big", "s2"},
      {"result INT_MIN", u"min", u"s3", INT_MIN, "min", "s3"},
      {"nothing written", u"", u"", 5, "", ""},
  };
  FakePopMgr fake;
  PopMgr::IPopMgr* stub = GetPopMgr();
  ASSERT_EQ(stub->InitStub(W(u"abc")), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.Clear();
    RawClient client(c.idUnits, c.stageUnits, c.result);
    ASSERT_EQ(Register(stub, client), 1);
    EXPECT_EQ(stub->SendHello(&client), 1);
    EXPECT_EQ(stub->PostEvent(&client, 3), 1);
    // The second names another stub in its frame: only the id routes an event.
    ASSERT_TRUE(fake.SendToStub(u"abc", EventFrame(u"abc", c.id, 4)));
    ASSERT_TRUE(fake.SendToStub(u"abc", EventFrame(u"elsewhere", c.id, 5)));
    stub->DelClient(&client);
    ASSERT_TRUE(fake.WaitForFrames(4));
    const std::vector<Frame> frames = fake.Frames();
    ASSERT_EQ(frames.size(), 4u);  // no frame comes of a callback's result
    PopMgrPb::Register reg;
    ASSERT_TRUE(reg.ParseFromString(frames[0].bytes));
    EXPECT_EQ(reg.id(), c.id);
    EXPECT_EQ(reg.agestage(), c.stage);
    PopMgrPb::ClientToPopMgrEvent posted;
    ASSERT_TRUE(posted.ParseFromString(frames[2].bytes));
    EXPECT_EQ(posted.id(), c.id);
    PopMgrPb::UnRegister unreg;  // DelClient read the same age stage
    ASSERT_EQ(frames[3].type, IPC::MSG_TYPE_UNREGISTER);
    ASSERT_TRUE(unreg.ParseFromString(frames[3].bytes));
    EXPECT_EQ(unreg.agestage(), c.stage);
    // Both events whole, OnEvent first, whatever the previous call returned.
    const std::vector<TestClient::Call> calls = client.Calls();
    ASSERT_EQ(calls.size(), 4u);
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].isEvent, i % 2 == 0) << i;
    EXPECT_EQ(calls[2].event, 5);
    EXPECT_EQ(client.badBuffers.load(), 0);
  }
  stub->UninitStub();
}

// Frames wait for a popup manager that does not exist yet, a Hello as well,
// for as long as the stub lives: delivered in order once it comes, or
// dropped at the last UninitStub with one line that counts them.
TEST_F(StubTest, FramesWaitForAPopupManagerThatIsNotThereYetHelloIncluded) {
  TestClient a(u"A", u"x");
  auto post = [&](PopMgr::IPopMgr* stub) {
    EXPECT_EQ(stub->InitStub(W(u"abc")), 1);
    EXPECT_EQ(Register(stub, a), 1);
    EXPECT_EQ(stub->SendHello(&a), 1);
    EXPECT_EQ(stub->PostEvent(&a, 7), 1);
  };
  const std::u16string discarded =
      u"Channel discarded 3 queued frames at shutdown: "
      u"route 0 type 1 x 1, route 0 type 3 x 1, route 0 type 5 x 1";
  PopMgr::IPopMgr* stub = GetPopMgr();
  post(stub);
  stub->UninitStub();  // nobody to drain to
  EXPECT_EQ(Lines(discarded), 1);

  stub = GetPopMgr();
  post(stub);
  // The send thread has looked for the popup manager a few times meanwhile.
  const uint64_t looks = plat::sim::FindWindowCalls();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return plat::sim::FindWindowCalls() >= looks + 3; }));
  FakePopMgr fake;
  EXPECT_TRUE(fake.WaitForFrames(3));
  std::vector<uint32_t> types;
  for (const Frame& f : fake.Frames()) types.push_back(f.type);
  EXPECT_EQ(types, (std::vector<uint32_t>{IPC::MSG_TYPE_REGISTER, IPC::MSG_TYPE_HELLO,
                                          IPC::MSG_TYPE_CLIENT_TO_POPMGR_EVENT}));
  stub->UninitStub();
  EXPECT_EQ(Lines(discarded), 1);  // this time nothing was left
}

// Host threads post for one client at once, beside a thread that registers
// and removes others: every call is accepted and each thread's events
// arrive once, in the order of its calls.
TEST_F(StubTest, SeveralHostThreadsMayCallForOneClientAtOnce) {
  constexpr int kThreads = 4, kPosts = 100;
  FakePopMgr fake;
  PopMgr::IPopMgr* stub = GetPopMgr();
  ASSERT_EQ(stub->InitStub(W(u"abc")), 1);
  TestClient a(u"A", u"x");
  ASSERT_EQ(Register(stub, a), 1);
  std::atomic<int> refused{0}, churned{0};
  std::atomic<bool> done{false};
  constexpr int kOthers = 16;
  std::thread churn([&] {
    std::vector<std::unique_ptr<TestClient>> others;
    for (int i = 0; i < kOthers; ++i)
      others.push_back(std::make_unique<TestClient>(u"B" + std::u16string(1, u'a' + i), u"y"));
    while (!done) {
      for (auto& other : others)
        if (Register(stub, *other) != 1) ++refused;
      for (auto& other : others) stub->DelClient(other.get());
      ++churned;
    }
  });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return churned.load() >= 2; }));
  std::vector<std::thread> hosts;
  for (int t = 0; t < kThreads; ++t)
    hosts.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i)
        if (stub->PostEvent(&a, static_cast<unsigned long>(t * 1000 + i)) != 1) ++refused;
      if (stub->SendHello(&a) != 1) ++refused;
    });
  for (std::thread& host : hosts) host.join();
  done = true;
  churn.join();
  EXPECT_EQ(refused.load(), 0);
  ASSERT_TRUE(fake.WaitForFrames(1 + kThreads * (kPosts + 1) + 2 * kOthers * churned.load(),
                                 std::chrono::milliseconds(30000)));
  stub->UninitStub();

  std::vector<std::vector<int>> got(kThreads);
  for (const Frame& f : fake.Frames()) {
    if (f.type != IPC::MSG_TYPE_CLIENT_TO_POPMGR_EVENT) continue;
    PopMgrPb::ClientToPopMgrEvent event;
    ASSERT_TRUE(event.ParseFromString(f.bytes));
    ASSERT_EQ(event.id(), "A");
    got[event.type() / 1000].push_back(event.type() % 1000);
  }
  std::vector<int> want(kPosts);
  for (int i = 0; i < kPosts; ++i) want[i] = i;
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], want) << "host thread " << t;
}

// A second object under a registered id with another age stage changes the
// registration's age stage only: events keep going to the first object.
TEST_F(StubTest, AnIdRegisteredAgainWithAnotherAgeStageKeepsItsFirstObject) {
  FakePopMgr fake;
  PopMgr::IPopMgr* stub = GetPopMgr();
  ASSERT_EQ(stub->InitStub(W(u"abc")), 1);
  TestClient first(u"A", u"x"), second(u"A", u"y");
  ASSERT_EQ(Register(stub, first), 1);
  EXPECT_EQ(Register(stub, second), 1);
  ASSERT_TRUE(fake.SendToStub(u"abc", EventFrame(u"abc", "A", 3)));
  EXPECT_EQ(first.CallCount(), 2u);
  EXPECT_EQ(second.CallCount(), 0u);
  stub->DelClient(&first);  // "x" is no longer the registered age stage
  ASSERT_TRUE(fake.SendToStub(u"abc", EventFrame(u"abc", "A", 4)));
  EXPECT_EQ(first.CallCount(), 4u);
  stub->DelClient(&second);
  ASSERT_TRUE(fake.SendToStub(u"abc", EventFrame(u"abc", "A", 5)));
  EXPECT_EQ(first.CallCount() + second.CallCount(), 4u);
  EXPECT_EQ(Lines(u"OnPopMgrToClientEvent strId=A find client fail"), 1);
  stub->UninitStub();
}

}  // namespace
