// Stress of the whole stub over the simulated windows: host threads register,
// re-register, post and remove clients while the popup manager sends events
// to them and the callbacks post back into the stub; then the stub shuts down.
//
// What must hold: every frame that an operation reported as queued reaches
// the live popup manager exactly once and in the order of the thread that
// produced it; no callback reaches a client after its DelClient returned (the
// client object is deleted right after, so ASan sees a late call too); no
// wait is unbounded (a watchdog aborts the run).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PopMgr/IPopMgr.h"
#include "common/pb/popinteract.pb.h"
#include "platform/sim/facility.h"
#include "platform/sim/sim_fs.h"
#include "platform/sim/sim_report_thread.h"
#include "platform/sim/sim_window.h"
#include "stub/popmgr_stub.h"
#include "support/stub_world.h"

using namespace PopMgr;

namespace {

// Operation counts. Each cycle of one client makes 11 stub calls.
constexpr int kHostThreads = 8;
constexpr int kClientsPerThread = 3;
constexpr int kCycles = 60;
constexpr int kEventSenders = 2;
// Every 16th event the popup manager sends is not a valid message.
constexpr int kMalformedEvery = 16;
// The popup manager replaced mid-stream: frames each of two host threads posts.
constexpr int kReplacedThreads = 2;
constexpr int kReplacedFrames = 400;
// The hung popup manager: stub calls each of four host threads makes.
constexpr int kHungThreads = 4;
constexpr int kHungCalls = 300;
// Every scenario, shutdown included, must end within this.
constexpr auto kWatchdog = std::chrono::seconds(90);
// Many producers: host threads, events per client registration, and the
// frames in all (POPMGR_STRESS_FRAMES overrides; the soak run asks for
// millions). Producers wait while more than kManyBacklog frames are queued.
constexpr int kManyThreads = 16;
constexpr int kManyPerRegistration = 250;
constexpr long kManyFrames = 48000;
constexpr long kManyBacklog = 20000;

using testsupport::FakePopMgr;
using testsupport::Frame;

const PopMgrWChar* W(const std::u16string& text) {
  return reinterpret_cast<const PopMgrWChar*>(text.c_str());
}

std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string ClientId(int thread, int client) {
  return "t" + std::to_string(thread) + "c" + std::to_string(client);
}

// The registration state of one client id, outliving its client objects.
struct Slot {
  std::atomic<int> generation{0};
  std::atomic<bool> live{false};
};

struct Counters {
  std::atomic<int> lateCallbacks{0};     // a callback after DelClient returned
  std::atomic<int> wrongThread{0};       // a callback off the working thread
  std::atomic<int> callbacks{0};         // OnEvent and OnEventData calls
  std::atomic<int> callbackPosts{0};     // PostEventPb calls made from OnEvent
  std::atomic<int> callbackRefusals{0};  // of those, the ones that returned 0
};

// The working thread's own frames, in the order it queued them.
struct WorkingThreadLog {
  std::mutex mutex;
  std::vector<std::string> expected;
  uint32_t thread = 0;
};

class StressClient : public IPopMgrClient {
 public:
  StressClient(std::string id, Slot* slot, int generation, PopMgr::IPopMgr* stub,
               Counters* counters, WorkingThreadLog* working)
      : m_id(U16(id)),
        m_slot(slot),
        m_generation(generation),
        m_stub(stub),
        m_counters(counters),
        m_working(working) {}
  virtual ~StressClient() = default;

  void* POPMGR_THISCALL DestructorSlot(unsigned int) override { return nullptr; }
  int POPMGR_THISCALL GetId(PopMgrWChar* buffer, int capacity) override {
    return testsupport::CopyText(m_id, buffer, capacity);
  }
  int POPMGR_THISCALL GetAgeStage(PopMgrWChar* buffer, int capacity) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return testsupport::CopyText(m_ageStage, buffer, capacity);
  }
  int POPMGR_THISCALL OnEventData(const char*, int) override {
    Check();
    return 0;
  }
  int POPMGR_THISCALL OnEvent(int) override {
    Check();
    // Calls back into the stub from the working thread.
    std::lock_guard<std::mutex> lock(m_working->mutex);
    const std::string bytes = "W:" + std::to_string(m_working->expected.size());
    ++m_counters->callbackPosts;
    if (m_stub->PostEventPb(this, bytes.data(), static_cast<int>(bytes.size())) == 1)
      m_working->expected.push_back(bytes);
    else
      ++m_counters->callbackRefusals;
    return 0;
  }

  void SetAgeStage(const std::string& stage) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ageStage = U16(stage);
  }

 private:
  void Check() {
    ++m_counters->callbacks;
    if (!m_slot->live.load() || m_slot->generation.load() != m_generation)
      ++m_counters->lateCallbacks;
    if (plat::CurrentThreadId() != m_working->thread) ++m_counters->wrongThread;
  }

  const std::u16string m_id;
  Slot* const m_slot;
  const int m_generation;
  PopMgr::IPopMgr* const m_stub;
  Counters* const m_counters;
  WorkingThreadLog* const m_working;
  std::mutex m_mutex;
  std::u16string m_ageStage;
};

// Which producer a received frame came from, and the text it was expected under:
// host thread t (0..kHostThreads-1) or kHostThreads for the working thread.
// -1 when the frame is not one this test sends.
int Classify(const Frame& frame, std::string* key) {
  auto producerOf = [](const std::string& id) {
    int t = -1, c = -1;
    if (std::sscanf(id.c_str(), "t%dc%d", &t, &c) != 2 || t < 0 || t >= kHostThreads) return -1;
    return t;
  };
  switch (frame.type) {
    case IPC::MSG_TYPE_REGISTER: {
      PopMgrPb::Register m;
      if (!m.ParseFromString(frame.bytes)) return -1;
      *key = "R " + m.id() + " " + m.agestage();
      return producerOf(m.id());
    }
    case IPC::MSG_TYPE_UNREGISTER: {
      PopMgrPb::UnRegister m;
      if (!m.ParseFromString(frame.bytes)) return -1;
      *key = "U " + m.id() + " " + m.agestage();
      return producerOf(m.id());
    }
    case IPC::MSG_TYPE_HELLO: {
      PopMgrPb::HelloToPopMgr m;
      if (!m.ParseFromString(frame.bytes)) return -1;
      *key = "H " + m.id();
      return producerOf(m.id());
    }
    case IPC::MSG_TYPE_CLIENT_TO_POPMGR_EVENT: {
      if (frame.bytes.rfind("W:", 0) == 0) {
        *key = frame.bytes;
        return kHostThreads;
      }
      int t = -1;
      if (frame.bytes.rfind("P", 0) == 0 && std::sscanf(frame.bytes.c_str(), "P%d:", &t) == 1 &&
          t >= 0 && t < kHostThreads) {
        *key = frame.bytes;
        return t;
      }
      PopMgrPb::ClientToPopMgrEvent m;
      if (!m.ParseFromString(frame.bytes)) return -1;
      *key = "E " + m.id() + " " + std::to_string(m.type());
      return producerOf(m.id());
    }
    default:
      return -1;
  }
}

class StubStress : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::sim::ResetAll();
    // The production timings, but a short pause between looks for the window.
    PopMgr::SetChannelTimingsForTest({5000, 20, 10000});
  }
  void TearDown() override {
    PopMgr::ResetChannelTimingsForTest();
    EXPECT_TRUE(plat::sim::WaitForLibraryThreads(5000));
  }
};

TEST_F(StubStress, ConcurrentClientsAndEventsLoseAndDuplicateNoFrame) {
  testsupport::Deadline deadline("the scenario", kWatchdog);
  FakePopMgr fake;
  ASSERT_TRUE(fake.Window());
  PopMgr::IPopMgr* stub = GetPopMgr();
  ASSERT_NE(stub, nullptr);
  const std::u16string stubName = u"stress";
  ASSERT_EQ(stub->InitStub(W(stubName)), 1);
  const std::u16string stubClass = std::u16string(PopMgr::kStubWindowPrefix) + stubName;
  const plat::WindowHandle stubWindow = plat::FindTopLevelWindow(stubClass, stubClass);
  ASSERT_TRUE(stubWindow);

  Counters counters;
  WorkingThreadLog working;
  working.thread = plat::sim::WindowOwnerThread(stubWindow);
  std::vector<Slot> slots(kHostThreads * kClientsPerThread);
  std::vector<std::vector<std::string>> expected(kHostThreads);
  std::atomic<int> hostOps{0};
  std::atomic<int> unexpectedResults{0};
  std::atomic<bool> hostsDone{false};

  // The popup manager's side: events for every client id, live or not, and
  // for one that never exists.
  std::atomic<int> eventsSent{0}, eventSendFailures{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kEventSenders; ++s) {
    senders.emplace_back([&, s] {
      int n = 0;
      while (!hostsDone.load()) {
        const int target = (n * kEventSenders + s) % (static_cast<int>(slots.size()) + 1);
        const std::string id =
            target == static_cast<int>(slots.size())
                ? std::string("nobody")
                : ClientId(target / kClientsPerThread, target % kClientsPerThread);
        PopMgrPb::PopMgrToClientEvent event;
        event.set_groupid("g");
        event.set_id(id);
        event.set_type(n);
        const std::string bytes =
            ++n % kMalformedEvery == 0 ? std::string("\xff\xff\xff", 3) : event.SerializeAsString();
        if (fake.SendToStub(stubName, testsupport::MakeFrame(IPC::ROUTING_CONFIG_CENTER_STUB,
                                                             IPC::MSG_TYPE_POPMGR_TO_CLIENT_EVENT,
                                                             stubName, bytes)))
          ++eventsSent;
        else
          ++eventSendFailures;
      }
    });
  }

  std::vector<std::thread> hosts;
  for (int t = 0; t < kHostThreads; ++t) {
    hosts.emplace_back([&, t] {
      std::vector<std::string>& mine = expected[t];
      auto expect = [&](int got, int want, const std::string& key) {
        ++hostOps;
        if (got != want) ++unexpectedResults;
        if (got == 1 && !key.empty()) mine.push_back(key);
      };
      int sequence = 0;
      const std::u16string group = U16("g" + std::to_string(t));
      for (int cycle = 0; cycle < kCycles; ++cycle) {
        std::unique_ptr<StressClient> clients[kClientsPerThread];
        const std::string first = "a" + std::to_string(cycle);
        const std::string second = "b" + std::to_string(cycle);
        for (int j = 0; j < kClientsPerThread; ++j) {
          Slot& slot = slots[t * kClientsPerThread + j];
          const std::string id = ClientId(t, j);
          const int generation = slot.generation.load() + 1;
          slot.generation.store(generation);
          slot.live.store(true);
          clients[j] =
              std::make_unique<StressClient>(id, &slot, generation, stub, &counters, &working);
          clients[j]->SetAgeStage(first);
          StressClient* c = clients[j].get();
          expect(stub->RegisterClient(c, W(group), j, 5, W(u"e.exe"), W(u"-x"), 1), 1,
                 "R " + id + " " + first);
          // The same age stage again: a duplicate, nothing sent.
          expect(stub->RegisterClient(c, W(group), j, 5, W(u"e.exe"), W(u"-x"), 1), 0, "");
          expect(stub->SendHello(c), 1, "H " + id);
        }
        for (int j = 0; j < kClientsPerThread; ++j) {
          StressClient* c = clients[j].get();
          const std::string id = ClientId(t, j);
          const int number = ++sequence;
          expect(stub->PostEvent(c, static_cast<unsigned long>(number)), 1,
                 "E " + id + " " + std::to_string(number));
          const std::string pb = "P" + std::to_string(t) + ":" + std::to_string(++sequence);
          expect(stub->PostEventPb(c, pb.data(), static_cast<int>(pb.size())), 1, pb);
          // A new age stage re-registers with the first registration's fields.
          c->SetAgeStage(second);
          expect(stub->RegisterClient(c, W(group), 99, 99, nullptr, nullptr, 99), 1,
                 "R " + id + " " + second);
          // Removal with another age stage is refused and sends nothing.
          c->SetAgeStage("wrong");
          stub->DelClient(c);
          c->SetAgeStage(second);
        }
        for (int j = 0; j < kClientsPerThread; ++j) {
          StressClient* c = clients[j].get();
          const std::string id = ClientId(t, j);
          stub->DelClient(c);
          ++hostOps;
          mine.push_back("U " + id + " " + second);
          slots[t * kClientsPerThread + j].live.store(false);
          // Removed: the outgoing operations refuse it.
          expect(stub->PostEvent(c, 1), 0, "");
          expect(stub->SendHello(c), 0, "");
          clients[j].reset();  // a late callback would now touch freed memory
        }
      }
    });
  }
  for (std::thread& h : hosts) h.join();
  hostsDone.store(true);
  for (std::thread& s : senders) s.join();

  const auto shutdownStart = std::chrono::steady_clock::now();
  stub->UninitStub();
  const auto shutdownMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - shutdownStart)
                              .count();

  // Every frame was handled by the popup manager's window procedure before
  // UninitStub returned: the send thread drains the queue to a live window.
  const std::vector<Frame> frames = fake.Frames();
  std::vector<std::vector<std::string>> received(kHostThreads + 1);
  int foreign = 0, wrongStub = 0;
  for (const Frame& f : frames) {
    std::string key;
    const int producer = Classify(f, &key);
    if (producer < 0 || f.route != IPC::ROUTING_CONFIG_CENTER) {
      ++foreign;
      continue;
    }
    if (f.stub != stubName) ++wrongStub;
    received[producer].push_back(key);
  }

  size_t expectedTotal = working.expected.size();
  for (int t = 0; t < kHostThreads; ++t) {
    expectedTotal += expected[t].size();
    EXPECT_EQ(received[t], expected[t]) << "host thread " << t;
  }
  EXPECT_EQ(received[kHostThreads], working.expected) << "working thread";
  // One send per frame: nothing timed out and was sent again.
  EXPECT_EQ(plat::sim::CopyDataSends(fake.Window()), frames.size());
  EXPECT_EQ(foreign, 0);
  EXPECT_EQ(wrongStub, 0);
  EXPECT_EQ(unexpectedResults.load(), 0);
  EXPECT_EQ(counters.lateCallbacks.load(), 0);
  EXPECT_EQ(counters.wrongThread.load(), 0);
  EXPECT_EQ(counters.callbackRefusals.load(), 0);
  EXPECT_EQ(eventSendFailures.load(), 0);
  // The scenario did exercise the relay both ways.
  EXPECT_GT(counters.callbacks.load(), 0);
  EXPECT_GT(working.expected.size(), 0u);
  // Bounded by the drain limit (the popup manager answers every send).
  EXPECT_LE(shutdownMs, 10000 + 2000);

  std::printf(
      "stress: %d host threads x %d clients x %d cycles: %d stub calls; %d event senders: %d "
      "events sent (every %dth malformed), %d callbacks, %d callback posts; frames expected %zu, "
      "received %zu (host %zu, working thread %zu); UninitStub %lld ms\n",
      kHostThreads, kClientsPerThread, kCycles, hostOps.load(), kEventSenders, eventsSent.load(),
      kMalformedEvery, counters.callbacks.load(), counters.callbackPosts.load(), expectedTotal,
      frames.size(), expectedTotal - working.expected.size(), working.expected.size(),
      static_cast<long long>(shutdownMs));
}

// The popup manager ends in the middle of a stream (its window vanishes, as
// when its process is killed) and a new one starts: every frame but Hello
// reaches one of the two exactly once; a Hello is tried once and may be lost.
TEST_F(StubStress, PopupManagerReplacedMidStreamGetsEveryFrameButHello) {
  testsupport::Deadline deadline("the scenario", kWatchdog);
  auto first = std::make_unique<FakePopMgr>();
  ASSERT_TRUE(first->Window());
  PopMgr::IPopMgr* stub = GetPopMgr();
  ASSERT_NE(stub, nullptr);
  const std::u16string stubName = u"replaced";
  ASSERT_EQ(stub->InitStub(W(stubName)), 1);

  std::vector<std::vector<std::string>> expected(kReplacedThreads);
  std::atomic<int> halfway{0}, hellos{0}, unexpectedResults{0};
  std::atomic<bool> restarted{false};
  std::vector<std::thread> hosts;
  for (int t = 0; t < kReplacedThreads; ++t) {
    hosts.emplace_back([&, t] {
      const std::string id = ClientId(t, 0);
      testsupport::TestClient client(U16(id), u"s");
      auto expect = [&](int got, const std::string& key) {
        if (got != 1) ++unexpectedResults;
        if (got == 1 && !key.empty()) expected[t].push_back(key);
      };
      expect(stub->RegisterClient(&client, W(u"g"), 1, 1, nullptr, nullptr, 0), "R " + id + " s");
      for (int i = 1; i <= kReplacedFrames; ++i) {
        if (i == kReplacedFrames / 2 + 1) {
          // The stream goes on across the restart: half before, half after.
          ++halfway;
          testsupport::WaitUntil([&] { return restarted.load(); },
                                 std::chrono::milliseconds(30000));
        }
        if (i % 50 == 0) {
          expect(stub->SendHello(&client), "");
          ++hellos;
        }
        expect(stub->PostEvent(&client, static_cast<unsigned long>(i)),
               "E " + id + " " + std::to_string(i));
        if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      stub->DelClient(&client);
      expected[t].push_back("U " + id + " s");
    });
  }
  ASSERT_TRUE(testsupport::WaitUntil([&] { return halfway.load() == kReplacedThreads; },
                                     std::chrono::milliseconds(30000)));
  // Killed while frames are still queued and in flight.
  plat::sim::VanishWindow(first->Window());  // sends waiting on it fail at once
  // Read once its thread has ended: a frame in its procedure at the kill
  // counts as received by it (its send succeeded).
  first->Stop();
  const std::vector<Frame> byFirst = first->Frames();
  first.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // frames wait meanwhile
  FakePopMgr second;
  ASSERT_TRUE(second.Window());
  restarted.store(true);
  for (std::thread& h : hosts) h.join();
  stub->UninitStub();  // drains the rest to the second popup manager
  const std::vector<Frame> bySecond = second.Frames();

  std::vector<std::map<std::string, int>> got(kHostThreads + 1);
  int helloFrames = 0;
  for (const std::vector<Frame>* frames : {&byFirst, &bySecond})
    for (const Frame& f : *frames) {
      std::string key;
      const int producer = Classify(f, &key);
      ASSERT_GE(producer, 0) << "frame of type " << f.type;
      if (f.type == IPC::MSG_TYPE_HELLO)
        ++helloFrames;
      else
        ++got[producer][key];
    }
  size_t total = 0;
  for (int t = 0; t < kReplacedThreads; ++t) {
    std::map<std::string, int> want;
    for (const std::string& key : expected[t]) ++want[key];
    EXPECT_EQ(got[t], want) << "host thread " << t;
    total += expected[t].size();
  }
  EXPECT_EQ(unexpectedResults.load(), 0);
  EXPECT_LE(helloFrames, hellos.load());
  EXPECT_GT(byFirst.size(), 0u);
  EXPECT_GT(bySecond.size(), 0u);
  std::printf(
      "replaced: %d host threads x %d events (+ register, %d hellos, unregister): %zu frames "
      "expected; first popup manager got %zu, second %zu, hellos delivered %d\n",
      kReplacedThreads, kReplacedFrames, hellos.load(), total, byFirst.size(), bySecond.size(),
      helloFrames);
}

// A popup manager whose window never answers: host threads are never held
// up by it, and the shutdown ends within the drain limit plus one time-out.
TEST_F(StubStress, HungPopupManagerNeverBlocksHostThreadsAndShutdownIsBounded) {
  constexpr uint32_t kSendTimeoutMs = 1000, kDrainMs = 2000;
  PopMgr::SetChannelTimingsForTest({kSendTimeoutMs, 20, kDrainMs});
  testsupport::Deadline deadline("the scenario", kWatchdog);
  FakePopMgr fake;
  ASSERT_TRUE(fake.Window());
  plat::sim::SetWindowBehaviour(fake.Window(), plat::sim::WindowBehaviour::kHang);
  PopMgr::IPopMgr* stub = GetPopMgr();
  ASSERT_NE(stub, nullptr);
  ASSERT_EQ(stub->InitStub(W(u"hung")), 1);

  using Clock = std::chrono::steady_clock;
  std::atomic<long long> longestUs{0};
  std::atomic<int> calls{0}, unexpectedResults{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < kHungThreads; ++t) {
    hosts.emplace_back([&, t] {
      testsupport::TestClient client(U16(ClientId(t, 0)), u"s");
      auto timed = [&](auto call) {
        const Clock::time_point start = Clock::now();
        if (call() != 1) ++unexpectedResults;
        const long long us =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        long long seen = longestUs.load();
        while (us > seen && !longestUs.compare_exchange_weak(seen, us)) {
        }
        ++calls;
      };
      timed([&] { return stub->RegisterClient(&client, W(u"g"), 1, 1, nullptr, nullptr, 0); });
      for (int i = 0; i < kHungCalls; ++i) {
        switch (i % 3) {
          case 0:
            timed([&] { return stub->PostEvent(&client, static_cast<unsigned long>(i)); });
            break;
          case 1:
            timed([&] { return stub->PostEventPb(&client, "x", 1); });
            break;
          default:
            timed([&] { return stub->SendHello(&client); });
        }
        if (i % 30 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  for (std::thread& h : hosts) h.join();
  const Clock::time_point shutdownStart = Clock::now();
  stub->UninitStub();
  const long long shutdownMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - shutdownStart).count();

  EXPECT_EQ(unexpectedResults.load(), 0);
  // No stub call waited for a send to the hung window.
  EXPECT_LT(longestUs.load(), kSendTimeoutMs * 1000LL);
  EXPECT_GE(plat::sim::CopyDataSends(fake.Window()), 1u);
  EXPECT_TRUE(fake.Frames().empty());
  // The send in flight when the quit comes, the drain limit counted from
  // there, and the send that the limit finds running.
  EXPECT_LE(shutdownMs, static_cast<long long>(kSendTimeoutMs + kDrainMs + kSendTimeoutMs + 2000));
  // It kept trying while the window was there.
  EXPECT_GE(shutdownMs, static_cast<long long>(kDrainMs - kSendTimeoutMs));
  std::printf(
      "hung: %d host threads, %d stub calls, longest call %lld us (send time-out %u ms); %llu "
      "sends tried; UninitStub %lld ms (drain limit %u ms)\n",
      kHungThreads, calls.load(), longestUs.load(), kSendTimeoutMs,
      static_cast<unsigned long long>(plat::sim::CopyDataSends(fake.Window())), shutdownMs,
      kDrainMs);
}

// The popup manager comes back just before the shutdown, while the send
// thread is pausing between looks for the window that went away: the drain
// still delivers the queued frames to the new window.
TEST_F(StubStress, PopupManagerBackJustBeforeShutdownGetsTheQueuedFrames) {
  constexpr int kQueued = 20;
  // A long pause between looks: the quit arrives during it.
  PopMgr::SetChannelTimingsForTest({5000, 2000, 10000});
  testsupport::Deadline deadline("the scenario", kWatchdog);
  auto first = std::make_unique<FakePopMgr>();
  PopMgr::IPopMgr* stub = GetPopMgr();
  ASSERT_NE(stub, nullptr);
  ASSERT_EQ(stub->InitStub(W(u"back")), 1);
  testsupport::TestClient client(u"t0c0", u"s");
  ASSERT_EQ(stub->RegisterClient(&client, W(u"g"), 1, 1, nullptr, nullptr, 0), 1);
  ASSERT_TRUE(first->WaitForFrames(1));
  plat::sim::VanishWindow(first->Window());
  first.reset();
  const uint64_t finds = plat::sim::FindWindowCalls();
  for (int i = 1; i <= kQueued; ++i)
    ASSERT_EQ(stub->PostEvent(&client, static_cast<unsigned long>(i)), 1);
  // The send thread has found no window and is pausing before it looks again.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return plat::sim::FindWindowCalls() > finds; }));
  FakePopMgr second;
  ASSERT_TRUE(second.Window());
  stub->UninitStub();
  std::vector<std::string> keys;
  for (const Frame& f : second.Frames()) {
    std::string key;
    Classify(f, &key);
    keys.push_back(key);
  }
  // Each exactly once; the one that found no window went to the back of the
  // queue, so the order is not kept.
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> want;
  for (int i = 1; i <= kQueued; ++i) want.push_back("E t0c0 " + std::to_string(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);
}

// A popup manager that checks frames as they arrive instead of keeping them:
// the events of each producer must come numbered 1, 2, 3, ... Its window
// procedure runs on its own thread only.
class CheckingPopMgr {
 public:
  explicit CheckingPopMgr(int producers)
      : m_next(producers, 1), m_registers(producers, 0), m_unregisters(producers, 0) {}
  plat::WindowHandle Window() const { return m_peer.Window(); }
  long Events() const { return m_events.load(); }
  // A type-4 event to the window of stub `stubName`, from this window.
  bool SendEvent(const std::u16string& stubName, const std::string& bytes) {
    return m_peer.SendToStub(
        stubName, testsupport::MakeFrame(IPC::ROUTING_CONFIG_CENTER_STUB,
                                         IPC::MSG_TYPE_POPMGR_TO_CLIENT_EVENT, stubName, bytes));
  }

  // Read once the stub has shut down.
  long Next(int producer) const { return m_next[producer]; }
  int Registers(int producer) const { return m_registers[producer]; }
  int Unregisters(int producer) const { return m_unregisters[producer]; }
  long Duplicates() const { return m_duplicates; }
  long Gaps() const { return m_gaps; }
  long Foreign() const { return m_foreign; }
  long Frames() const { return m_frames; }

 private:
  // "t<T>c<J>" -> T, or -1.
  int ProducerOf(const std::string& id) const {
    int t = -1, c = -1;
    if (std::sscanf(id.c_str(), "t%dc%d", &t, &c) != 2 || t < 0 ||
        t >= static_cast<int>(m_next.size()))
      return -1;
    return t;
  }
  void Handle(const Frame& f) {
    ++m_frames;
    int producer = -1;
    long number = -1;
    if (f.type == IPC::MSG_TYPE_CLIENT_TO_POPMGR_EVENT) {
      int t = -1;
      long n = -1;
      PopMgrPb::ClientToPopMgrEvent m;
      if (std::sscanf(f.bytes.c_str(), "P%d:%ld", &t, &n) == 2) {
        producer = t >= 0 && t < static_cast<int>(m_next.size()) ? t : -1;
        number = n;
      } else if (m.ParseFromString(f.bytes)) {
        producer = ProducerOf(m.id());
        number = m.type();
      }
      if (producer < 0) {
        ++m_foreign;
        return;
      }
      long& next = m_next[producer];
      if (number == next) {
        ++next;
      } else if (number < next) {
        ++m_duplicates;
      } else {
        ++m_gaps;
        next = number + 1;
      }
      ++m_events;
      return;
    }
    if (f.type == IPC::MSG_TYPE_REGISTER || f.type == IPC::MSG_TYPE_UNREGISTER) {
      PopMgrPb::UnRegister m;  // id is field 2 in both
      if (m.ParseFromString(f.bytes) && (producer = ProducerOf(m.id())) >= 0) {
        ++(f.type == IPC::MSG_TYPE_REGISTER ? m_registers : m_unregisters)[producer];
        return;
      }
    }
    if (f.type != IPC::MSG_TYPE_HELLO) ++m_foreign;
  }
  std::vector<long> m_next;
  std::vector<int> m_registers, m_unregisters;
  long m_duplicates = 0, m_gaps = 0, m_foreign = 0, m_frames = 0;
  std::atomic<long> m_events{0};
  // Last: its thread feeds Handle, and ends before the counts go.
  FakePopMgr m_peer{[this](const Frame& f) { Handle(f); }};
};

// A client that only checks when and where its callbacks run.
class CheckedClient : public IPopMgrClient {
 public:
  CheckedClient(std::string id, Slot* slot, int generation, Counters* counters, uint32_t working)
      : m_id(U16(id)),
        m_slot(slot),
        m_generation(generation),
        m_counters(counters),
        m_working(working) {}
  virtual ~CheckedClient() = default;
  void* POPMGR_THISCALL DestructorSlot(unsigned int) override { return nullptr; }
  int POPMGR_THISCALL GetId(PopMgrWChar* buffer, int capacity) override {
    return testsupport::CopyText(m_id, buffer, capacity);
  }
  int POPMGR_THISCALL GetAgeStage(PopMgrWChar* buffer, int capacity) override {
    return testsupport::CopyText(u"s", buffer, capacity);
  }
  int POPMGR_THISCALL OnEventData(const char*, int) override { return Check(); }
  int POPMGR_THISCALL OnEvent(int) override { return Check(); }

 private:
  int Check() {
    ++m_counters->callbacks;
    if (!m_slot->live.load() || m_slot->generation.load() != m_generation)
      ++m_counters->lateCallbacks;
    if (plat::CurrentThreadId() != m_working) ++m_counters->wrongThread;
    return 0;
  }
  const std::u16string m_id;
  Slot* const m_slot;
  const int m_generation;
  Counters* const m_counters;
  const uint32_t m_working;
};

long ManyFrames() {
  const char* text = std::getenv("POPMGR_STRESS_FRAMES");
  const long n = text ? std::atol(text) : 0;
  return n > 0 ? n : kManyFrames;
}

// Sixteen host threads register clients, post numbered events (PostEvent and
// PostEventPb in turn) and remove them again, while the popup manager sends
// events to every client id: each accepted event reaches it exactly once and
// in its thread's order, and no callback comes after DelClient returned.
TEST_F(StubStress, SixteenHostThreadsEveryAcceptedFrameOnceInOrderNoLateCallback) {
  const long total = ManyFrames();
  const long perThread = (total + kManyThreads - 1) / kManyThreads;
  testsupport::Deadline deadline("the scenario", kWatchdog + std::chrono::seconds(total / 2000));
  CheckingPopMgr popMgr(kManyThreads);
  ASSERT_TRUE(popMgr.Window());
  PopMgr::IPopMgr* stub = GetPopMgr();
  ASSERT_NE(stub, nullptr);
  const std::u16string stubName = u"many";
  ASSERT_EQ(stub->InitStub(W(stubName)), 1);
  const std::u16string stubClass = std::u16string(PopMgr::kStubWindowPrefix) + stubName;
  const plat::WindowHandle stubWindow = plat::FindTopLevelWindow(stubClass, stubClass);
  ASSERT_TRUE(stubWindow);
  const uint32_t working = plat::sim::WindowOwnerThread(stubWindow);

  Counters counters;
  std::vector<Slot> slots(kManyThreads);
  std::atomic<long> accepted{0}, refused{0};
  std::vector<long> acceptedBy(kManyThreads, 0);
  std::vector<int> registrations(kManyThreads, 0);
  std::atomic<int> unexpectedResults{0};
  std::atomic<bool> hostsDone{false};

  std::atomic<long> eventsSent{0};
  std::thread sender([&] {
    for (int n = 0; !hostsDone.load(); ++n) {
      PopMgrPb::PopMgrToClientEvent event;
      event.set_groupid("g");
      event.set_id(ClientId(n % kManyThreads, 0));
      event.set_type(n);
      if (popMgr.SendEvent(stubName, event.SerializeAsString())) ++eventsSent;
    }
  });

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> hosts;
  for (int t = 0; t < kManyThreads; ++t) {
    hosts.emplace_back([&, t] {
      Slot& slot = slots[t];
      const std::string id = ClientId(t, 0);
      long next = 1;
      while (next <= perThread) {
        const int generation = slot.generation.load() + 1;
        slot.generation.store(generation);
        slot.live.store(true);
        auto client = std::make_unique<CheckedClient>(id, &slot, generation, &counters, working);
        if (stub->RegisterClient(client.get(), W(u"g"), 1, 5, W(u"e.exe"), W(u""), 0) != 1)
          ++unexpectedResults;
        else
          ++registrations[t];
        stub->SendHello(client.get());
        for (int i = 0; i < kManyPerRegistration && next <= perThread; ++i) {
          // Bounded memory: wait while the popup manager is far behind.
          while (accepted.load() - popMgr.Events() > kManyBacklog)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
          int result;
          if (next % 2) {
            result = stub->PostEvent(client.get(), static_cast<unsigned long>(next));
          } else {
            const std::string pb = "P" + std::to_string(t) + ":" + std::to_string(next);
            result = stub->PostEventPb(client.get(), pb.data(), static_cast<int>(pb.size()));
          }
          if (result == 1) {
            ++next;
            ++accepted;
          } else {
            // Refused (a full queue): the same number again, a little later.
            ++refused;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }
        stub->DelClient(client.get());
        slot.live.store(false);
        client.reset();  // a late callback would now touch freed memory
      }
      acceptedBy[t] = next - 1;
    });
  }
  for (std::thread& h : hosts) h.join();
  hostsDone.store(true);
  sender.join();
  const auto shutdownStart = std::chrono::steady_clock::now();
  stub->UninitStub();
  const auto end = std::chrono::steady_clock::now();
  const long long shutdownMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - shutdownStart).count();
  const long long runMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();

  for (int t = 0; t < kManyThreads; ++t) {
    EXPECT_EQ(popMgr.Next(t) - 1, acceptedBy[t]) << "host thread " << t;
    EXPECT_EQ(popMgr.Registers(t), registrations[t]) << "host thread " << t;
    EXPECT_EQ(popMgr.Unregisters(t), registrations[t]) << "host thread " << t;
  }
  EXPECT_EQ(popMgr.Duplicates(), 0);
  EXPECT_EQ(popMgr.Gaps(), 0);
  EXPECT_EQ(popMgr.Foreign(), 0);
  EXPECT_EQ(popMgr.Events(), accepted.load());
  EXPECT_GE(accepted.load(), total);
  // One send per frame: nothing failed and was sent again.
  EXPECT_EQ(plat::sim::CopyDataSends(popMgr.Window()), static_cast<uint64_t>(popMgr.Frames()));
  EXPECT_EQ(unexpectedResults.load(), 0);
  EXPECT_EQ(counters.lateCallbacks.load(), 0);
  EXPECT_EQ(counters.wrongThread.load(), 0);
  EXPECT_GT(counters.callbacks.load(), 0);
  std::printf(
      "many: %d host threads, %ld events accepted (%ld refused and posted again), %ld received "
      "in order, %ld duplicates, %ld gaps; %d registrations a thread; %ld events sent to clients, "
      "%d callbacks, %d late; %lld ms in all, UninitStub %lld ms\n",
      kManyThreads, accepted.load(), refused.load(), popMgr.Events(), popMgr.Duplicates(),
      popMgr.Gaps(), registrations[0], eventsSent.load(), counters.callbacks.load(),
      counters.lateCallbacks.load(), runMs, shutdownMs);
}

}  // namespace
