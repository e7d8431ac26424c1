// The channel over the simulated windows: endpoints, the receive path, the
// send queue and thread, and shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "channel/channel.h"
#include "channel/channel_timings.h"
#include "channel_test_util.h"
#include "ipc/transport.h"
#include "platform/sim/sim_window.h"

using namespace PopMgr;

namespace {

using namespace channel_test;
using plat::WindowHandle;
using plat::sim::WindowBehaviour;
using PopMgr::CChannel;

intptr_t PlainProc(WindowHandle w, uint32_t m, uintptr_t wp, intptr_t lp) {
  return plat::DefaultWindowProc(w, m, wp, lp);
}

// A window of any class and title on its own thread, used as a sender. With
// ownClass false the class is one that another window registered.
class FakeWindow {
 public:
  FakeWindow(const std::u16string& cls, const std::u16string& title, bool ownClass = true)
      : m_class(cls) {
    m_loop = std::make_unique<LoopThread>(
        [this, title, ownClass] {
          if (!ownClass || plat::RegisterWindowClass(m_class, &PlainProc))
            m_window = plat::CreateHiddenWindow(m_class, title);
        },
        [this, ownClass] {
          plat::DestroyWindow(m_window);
          if (ownClass) plat::UnregisterWindowClass(m_class);
        });
  }
  ~FakeWindow() { m_loop->Stop(); }
  WindowHandle Window() const { return m_window; }

 private:
  std::u16string m_class;
  WindowHandle m_window;
  std::unique_ptr<LoopThread> m_loop;
};

bool SendFrameFrom(WindowHandle target, WindowHandle sender, const IPC::Message& frame,
                   uintptr_t marker = IPC::kFrameMarker) {
  plat::CopyData block{marker, frame.data(), static_cast<uint32_t>(frame.size())};
  return plat::SendCopyData(target, sender, block, 2000);
}

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class ChannelTest : public ::testing::Test {
 protected:
  // send time-out, look interval, drain limit
  static constexpr PopMgr::ChannelTimings kFast{400, 20, 1000};

  void SetUp() override { PopMgr::SetChannelTimingsForTest(kFast); }
  void TearDown() override { PopMgr::ResetChannelTimingsForTest(); }
};

constexpr PopMgr::ChannelTimings ChannelTest::kFast;

// ---- endpoints

TEST_F(ChannelTest, StubWindowIsPrefixAndNameWithoutSeparator) {
  Endpoint stub(false, u"abc");
  const std::u16string expected = u"PopMgrStubWndClassName_261DDAB1-D618-4BB5-B20B-4FEB0D40C5FDabc";
  WindowHandle w = plat::FindTopLevelWindow(expected, expected);
  ASSERT_TRUE(w);
  EXPECT_EQ(w, stub.Window());
  EXPECT_EQ(plat::WindowClassName(w), expected);
  EXPECT_EQ(plat::WindowTitle(w), expected);
  EXPECT_EQ(plat::sim::WindowOwnerThread(w), stub.ThreadId());
  // Opened to lower-integrity senders, for this window only.
  EXPECT_TRUE(plat::sim::LowerIntegrityCopyDataAllowed(w));
}

TEST_F(ChannelTest, PopMgrRoleWindowHasTheFixedName) {
  Endpoint peer(true, u"");
  const std::u16string expected = u"PopMgrWndClassName-78F9CD13-C831-48D7-B90C-3D16C214DADA";
  WindowHandle w = plat::FindTopLevelWindow(expected, expected);
  ASSERT_TRUE(w);
  EXPECT_EQ(w, peer.Window());
}

TEST_F(ChannelTest, SecondInitChangesNothingAndInitAfterCloseBringsUpANewCore) {
  RecordingListener received(IPC::ROUTING_CONFIG_CENTER);
  Endpoint peer(true, u"", {&received});
  CChannel channel;
  WindowHandle first, again, other, popMgr, renewed;
  LoopThread loop(
      [&] {
        channel.Init(false, u"one");
        first = plat::FindTopLevelWindow(StubClass(u"one"), StubClass(u"one"));
        channel.Init(false, u"two");
        channel.Init(true, u"");
        popMgr = plat::FindTopLevelWindow(PopMgrClass(), PopMgrClass());
        again = plat::FindTopLevelWindow(StubClass(u"one"), StubClass(u"one"));
        other = plat::FindTopLevelWindow(StubClass(u"two"), StubClass(u"two"));
        channel.Close();
        EXPECT_FALSE(plat::IsWindow(first));
        EXPECT_EQ(channel.PostFrame(MakeFrame(0, 1, u"one", "lost")), 0);
        channel.Init(false, u"one");
        renewed = plat::FindTopLevelWindow(StubClass(u"one"), StubClass(u"one"));
      },
      [&] { channel.Close(); });
  ASSERT_TRUE(first);
  EXPECT_EQ(again, first);
  EXPECT_FALSE(other);
  EXPECT_EQ(popMgr, peer.Window());
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed, first);
  // The new core has its own send thread.
  EXPECT_EQ(channel.PostFrame(MakeFrame(0, 1, u"one", "after")), 1);
  ASSERT_TRUE(received.WaitForCount(1));
  EXPECT_EQ(received.Bodies(), std::vector<std::string>{"after"});
}

TEST_F(ChannelTest, SingletonIsCreatedOnFirstUseAndRecreatedAfterDestroy) {
  CChannel* a = CChannel::Instance();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(CChannel::Instance(), a);
  LoopThread loop([&] { a->Init(false, u"single"); }, [&] { a->Close(); });
  EXPECT_TRUE(plat::FindTopLevelWindow(StubClass(u"single"), StubClass(u"single")));
  loop.Stop();
  EXPECT_FALSE(plat::FindTopLevelWindow(StubClass(u"single"), StubClass(u"single")));
  CChannel::DestroyInstance();
  CChannel* b = CChannel::Instance();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->PostData(0, 1, nullptr, 0), 1);  // a fresh core queues
  CChannel::DestroyInstance();
}

// ---- receive path

class ReceiveTest : public ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    popMgr = std::make_unique<FakeWindow>(PopMgrClass(), PopMgrClass());
    ASSERT_TRUE(popMgr->Window());
  }
  std::unique_ptr<FakeWindow> popMgr;
};

TEST_F(ReceiveTest, FrameGoesToEveryListenerOfItsRouteOnly) {
  RecordingListener a(1), b(1), zero(0);
  Endpoint stub(false, u"abc", {&a, &b, &zero});
  ASSERT_TRUE(SendFrameFrom(stub.Window(), popMgr->Window(), MakeFrame(1, 4, u"abc", "event")));
  ASSERT_EQ(a.Count(), 1u);  // the send returns after the procedure ran
  ASSERT_EQ(b.Count(), 1u);
  EXPECT_EQ(zero.Count(), 0u);
  EXPECT_EQ(a.Frames()[0].type, 4u);
  EXPECT_EQ(a.Frames()[0].stub, u"abc");
  EXPECT_EQ(a.Frames()[0].bytes, "event");
}

TEST_F(ReceiveTest, ReceiverSeesItsOwnCopyOfTheBlock) {
  struct Where : PopMgr::IChannelListener {
    const uint8_t* data = nullptr;
    std::string bytes;
    void OnChannelMessage(const IPC::Message& f) override {
      data = f.data();
      bytes.assign(reinterpret_cast<const char*>(f.data()), f.size());
    }
    int GetRouteId() override { return 1; }
  } where;
  Endpoint stub(false, u"abc", {&where});
  const IPC::Message frame = MakeFrame(1, 4, u"abc", "payload");
  ASSERT_TRUE(SendFrameFrom(stub.Window(), popMgr->Window(), frame));
  EXPECT_NE(where.data, frame.data());
  EXPECT_EQ(where.bytes, std::string(reinterpret_cast<const char*>(frame.data()), frame.size()));
}

TEST_F(ReceiveTest, ListenerSetIgnoresDuplicatesAbsenteesAndNull) {
  RecordingListener a(1), absent(1);
  Endpoint stub(false, u"abc");
  stub.Channel().AddListener(&a);
  stub.Channel().AddListener(&a);
  stub.Channel().AddListener(nullptr);
  stub.Channel().RemoveListener(&absent);
  ASSERT_TRUE(SendFrameFrom(stub.Window(), popMgr->Window(), MakeFrame(1, 4, u"abc", "x")));
  EXPECT_EQ(a.Count(), 1u);
  stub.Channel().RemoveListener(&a);
  ASSERT_TRUE(SendFrameFrom(stub.Window(), popMgr->Window(), MakeFrame(1, 4, u"abc", "y")));
  EXPECT_EQ(a.Count(), 1u);
}

TEST_F(ReceiveTest, ListenerMayRemoveAnotherDuringDispatch) {
  RecordingListener first(1), second(1);
  Endpoint stub(false, u"abc");
  // Dispatch is in pointer order; whichever runs first removes the other.
  RecordingListener* lower = &first < &second ? &first : &second;
  RecordingListener* upper = lower == &first ? &second : &first;
  PopMgr::CChannel& channel = stub.Channel();
  lower->SetHook([&](const Received&) { channel.RemoveListener(upper); });
  channel.AddListener(&first);
  channel.AddListener(&second);
  ASSERT_TRUE(SendFrameFrom(stub.Window(), popMgr->Window(), MakeFrame(1, 4, u"abc", "x")));
  EXPECT_EQ(lower->Count(), 1u);
  EXPECT_EQ(upper->Count(), 0u);
}

TEST_F(ReceiveTest, BlocksThatAreNoFrameReachNoListener) {
  RecordingListener a(1);
  Endpoint stub(false, u"abc", {&a});
  WindowHandle from = popMgr->Window();

  // 8 bytes with the marker: a header of 8 (or no header) is no frame.
  uint8_t eight[8] = {0, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_TRUE(plat::SendCopyData(stub.Window(), from, {IPC::kFrameMarker, eight, 8}, 2000));
  // A frame under another marker.
  EXPECT_TRUE(SendFrameFrom(stub.Window(), from, MakeFrame(1, 4, u"abc", "x"), 0x1234));
  // A block whose payload_length exceeds it.
  IPC::Message frame = MakeFrame(1, 4, u"abc", "x");
  EXPECT_TRUE(plat::SendCopyData(stub.Window(), from, {IPC::kFrameMarker, frame.data(), 12}, 2000));
  EXPECT_EQ(a.Count(), 0u);

  // WM_COPYDATA without a block answers 0; another message goes to the
  // default procedure and the loop goes on.
  EXPECT_EQ(plat::SendWindowMessage(stub.Window(), plat::kWmCopyData, from.value, 0), 0);
  EXPECT_TRUE(plat::PostWindowMessage(stub.Window(), plat::kWmUser + 7, 1, 2));
  EXPECT_EQ(plat::SendWindowMessage(stub.Window(), plat::kWmUser + 8, 1, 2), 0);
  ASSERT_TRUE(SendFrameFrom(stub.Window(), from, MakeFrame(1, 4, u"abc", "real")));
  EXPECT_EQ(a.Bodies(), std::vector<std::string>{"real"});
}

TEST_F(ReceiveTest, FrameFromAnythingButTheExpectedEndIsIgnored) {
  RecordingListener stubSide(1);
  Endpoint stub(false, u"abc", {&stubSide});
  FakeWindow wrongTitle(u"SomeClass", PopMgrClass());
  FakeWindow otherStub(StubClass(u"other"), StubClass(u"other"));
  const IPC::Message frame = MakeFrame(1, 4, u"abc", "x");

  EXPECT_TRUE(SendFrameFrom(stub.Window(), WindowHandle{}, frame));
  EXPECT_TRUE(SendFrameFrom(stub.Window(), wrongTitle.Window(), frame));
  EXPECT_TRUE(SendFrameFrom(stub.Window(), otherStub.Window(), frame));
  EXPECT_TRUE(SendFrameFrom(stub.Window(), stub.Window(), frame));
  WindowHandle gone = popMgr->Window();
  popMgr.reset();  // its class and title were right, but it is no window now
  EXPECT_TRUE(SendFrameFrom(stub.Window(), gone, frame));
  EXPECT_EQ(stubSide.Count(), 0u);

  // The popup-manager role accepts stub windows only.
  RecordingListener peerSide(0);
  Endpoint peer(true, u"", {&peerSide});
  const IPC::Message request = MakeFrame(0, 1, u"abc", "r");
  EXPECT_TRUE(SendFrameFrom(peer.Window(), wrongTitle.Window(), request));
  const std::u16string inside = u"x" + StubClass(u"abc");  // the prefix, but not at the start
  FakeWindow notAStub(inside, inside);
  EXPECT_TRUE(SendFrameFrom(peer.Window(), notAStub.Window(), request));
  EXPECT_EQ(peerSide.Count(), 0u);
  EXPECT_TRUE(SendFrameFrom(peer.Window(), otherStub.Window(), request));
  EXPECT_EQ(peerSide.Count(), 1u);
}

TEST_F(ChannelTest, WindowOfThePopupManagersClassInAnotherProcessIsNotHeard) {
  // The forger's window comes first: the popup manager found by class and
  // title is the newer window, of this process.
  FakeWindow forger(PopMgrClass(), PopMgrClass());
  ASSERT_TRUE(forger.Window());
  plat::sim::SetWindowProcess(forger.Window(), plat::CurrentProcessId() + 1);
  FakeWindow real(PopMgrClass(), PopMgrClass(), false);
  ASSERT_EQ(plat::FindTopLevelWindow(PopMgrClass(), PopMgrClass()), real.Window());

  RecordingListener atStub(1);
  Endpoint stub(false, u"abc", {&atStub});
  EXPECT_TRUE(SendFrameFrom(stub.Window(), forger.Window(), MakeFrame(1, 4, u"abc", "forged")));
  EXPECT_TRUE(SendFrameFrom(stub.Window(), real.Window(), MakeFrame(1, 4, u"abc", "real")));
  EXPECT_EQ(atStub.Bodies(), std::vector<std::string>{"real"});
}

TEST_F(ChannelTest, WmCloseFromOutsideLeavesBothWindowsAndFramesFlow) {
  RecordingListener atPeer(0), atStub(1);
  Endpoint peer(true, u"", {&atPeer});
  Endpoint stub(false, u"abc", {&atStub});
  for (WindowHandle w : {stub.Window(), peer.Window()}) {
    plat::SendWindowMessage(w, plat::kWmClose, 0, 0);
    EXPECT_TRUE(plat::IsWindow(w));
  }
  EXPECT_EQ(stub.Channel().PostFrame(MakeFrame(0, 1, u"abc", "register")), 1);
  ASSERT_TRUE(atPeer.WaitForCount(1));
  EXPECT_EQ(peer.Channel().PostFrame(MakeFrame(1, 4, u"abc", "event")), 1);
  ASSERT_TRUE(atStub.WaitForCount(1));
  EXPECT_EQ(atStub.Bodies(), std::vector<std::string>{"event"});
}

TEST_F(ReceiveTest, ListenerThatThrowsStopsNeitherTheWindowNorLaterFrames) {
  struct Throwing : RecordingListener {
    Throwing() : RecordingListener(1) {}
    void OnChannelMessage(const IPC::Message& frame) override {
      RecordingListener::OnChannelMessage(frame);
      if (Count() == 1) throw std::runtime_error("listener failed");
    }
  } listener;
  Endpoint stub(false, u"abc", {&listener});
  EXPECT_TRUE(SendFrameFrom(stub.Window(), popMgr->Window(), MakeFrame(1, 4, u"abc", "throws")));
  EXPECT_TRUE(SendFrameFrom(stub.Window(), popMgr->Window(), MakeFrame(1, 4, u"abc", "next")));
  EXPECT_EQ(listener.Bodies(), (std::vector<std::string>{"throws", "next"}));
}

// ---- send queue and send thread

TEST_F(ChannelTest, FramesWithoutHeaderAreRefused) {
  CChannel channel;
  IPC::FailPickleAllocationsForTest(1);
  IPC::Message unallocated(0, IPC::MSG_TYPE_REGISTER, IPC::kFramePriority);
  ASSERT_FALSE(unallocated.valid());
  EXPECT_EQ(channel.PostFrame(unallocated), 0);
  const IPC::Message copy(unallocated);
  EXPECT_EQ(channel.PostFrame(copy), 0);
  const uint8_t garbage[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(channel.PostFrame(IPC::Message(garbage, sizeof garbage)), 0);
  EXPECT_EQ(channel.PostFrame(MakeFrame(0, 1, u"abc", "good")), 1);
}

TEST_F(ChannelTest, FramesTravelBothWays) {
  RecordingListener atPeer(0), atStub(1);
  Endpoint peer(true, u"", {&atPeer});
  Endpoint stub(false, u"abc", {&atStub});
  EXPECT_EQ(stub.Channel().PostFrame(MakeFrame(0, 1, u"abc", "register")), 1);
  ASSERT_TRUE(atPeer.WaitForCount(1));
  EXPECT_EQ(atPeer.Frames()[0].stub, u"abc");
  EXPECT_EQ(peer.Channel().PostFrame(MakeFrame(1, 4, u"abc", "event")), 1);
  ASSERT_TRUE(atStub.WaitForCount(1));
  EXPECT_EQ(atStub.Frames()[0].type, 4u);
  EXPECT_EQ(atStub.Frames()[0].bytes, "event");
}

TEST_F(ChannelTest, PostDataBuildsOneBlobOrAnEmptyPayload) {
  struct Raw : PopMgr::IChannelListener {
    std::mutex m;
    std::vector<std::pair<uint32_t, uint32_t>> seen;  // type, payload_length
    std::string blob;
    void OnChannelMessage(const IPC::Message& f) override {
      std::lock_guard<std::mutex> l(m);
      seen.emplace_back(f.type(), f.payload_length());
      EXPECT_EQ(f.priority(), IPC::kFramePriority);
      IPC::PayloadReader r(f);
      if (f.payload_length()) {
        EXPECT_TRUE(r.NextBlob(&blob));
      }
    }
    int GetRouteId() override { return 0; }
    size_t Count() {
      std::lock_guard<std::mutex> l(m);
      return seen.size();
    }
  } raw;
  Endpoint peer(true, u"", {&raw});
  Endpoint stub(false, u"abc");
  EXPECT_EQ(stub.Channel().PostData(0, 3, "hello", 5), 1);
  EXPECT_EQ(stub.Channel().PostData(0, 2, nullptr, 5), 1);
  EXPECT_EQ(stub.Channel().PostData(0, 1, "x", 0), 1);
  ASSERT_TRUE(WaitUntil([&] { return raw.Count() == 3; }));
  std::lock_guard<std::mutex> l(raw.m);
  EXPECT_EQ(raw.seen[0], std::make_pair(3u, 9u));  // 4-byte length + 5 bytes
  EXPECT_EQ(raw.blob, "hello");
  EXPECT_EQ(raw.seen[1], std::make_pair(2u, 0u));
  EXPECT_EQ(raw.seen[2], std::make_pair(1u, 0u));
}

TEST_F(ChannelTest, FramesPostedBeforeThePopupManagerExistsArriveInOrder) {
  TestClock clock;
  CChannel early;  // frames queued before Init wait as well
  EXPECT_EQ(early.PostFrame(MakeFrame(0, 1, u"abc", "0")), 1);
  Endpoint stub(false, u"abc");
  for (int i = 1; i < 6; ++i)
    EXPECT_EQ(stub.Channel().PostFrame(MakeFrame(0, 1, u"abc", std::to_string(i))), 1);
  // The send thread keeps looking, once per look interval (20 ms).
  ASSERT_TRUE(WaitForWaitsAhead());
  const uint64_t finds = plat::sim::FindWindowCalls();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(clock.StepToNextWait(), 20u);
  ASSERT_TRUE(WaitForWaitsAhead());
  EXPECT_EQ(plat::sim::FindWindowCalls() - finds, 10u);

  RecordingListener atPeer(0);
  Endpoint peer(true, u"", {&atPeer});
  EXPECT_EQ(clock.StepToNextWait(), 20u);  // the next look finds it
  ASSERT_TRUE(atPeer.WaitForCount(5));
  EXPECT_EQ(atPeer.Bodies(), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  // Queued on a channel that was never brought up: still there, not sent.
  EXPECT_EQ(atPeer.Count(), 5u);
}

TEST_F(ChannelTest, TimedOutFrameIsSentAgainAfterLaterFramesButHelloIsNot) {
  TestClock clock;
  RecordingListener atPeer(0);
  Endpoint peer(true, u"", {&atPeer});
  Endpoint stub(false, u"abc");

  plat::sim::SetWindowBehaviour(peer.Window(), WindowBehaviour::kHang);
  stub.Channel().PostFrame(MakeFrame(0, IPC::MSG_TYPE_UNREGISTER, u"abc", "unregister"));
  ASSERT_TRUE(WaitUntil([&] { return plat::sim::CopyDataSends(peer.Window()) == 1; }));
  stub.Channel().PostFrame(MakeFrame(0, IPC::MSG_TYPE_REGISTER, u"abc", "register"));
  stub.Channel().PostFrame(MakeFrame(0, IPC::MSG_TYPE_CLIENT_TO_POPMGR_EVENT, u"abc", "event"));
  plat::sim::SetWindowBehaviour(peer.Window(), WindowBehaviour::kNormal);
  ASSERT_EQ(clock.StepToNextWait(), 400u);  // the send times out
  ASSERT_EQ(clock.StepToNextWait(), 20u);   // the pause after it
  ASSERT_TRUE(atPeer.WaitForCount(3));
  EXPECT_EQ(atPeer.Bodies(), (std::vector<std::string>{"register", "event", "unregister"}));

  plat::sim::SetWindowBehaviour(peer.Window(), WindowBehaviour::kHang);
  stub.Channel().PostFrame(MakeFrame(0, IPC::MSG_TYPE_HELLO, u"abc", "hello"));
  ASSERT_TRUE(WaitUntil([&] { return plat::sim::CopyDataSends(peer.Window()) == 5; }));
  stub.Channel().PostFrame(MakeFrame(0, IPC::MSG_TYPE_REGISTER, u"abc", "after"));
  plat::sim::SetWindowBehaviour(peer.Window(), WindowBehaviour::kNormal);
  ASSERT_EQ(clock.StepToNextWait(), 400u);
  ASSERT_EQ(clock.StepToNextWait(), 20u);
  ASSERT_TRUE(atPeer.WaitForCount(4));
  stub.Channel().PostFrame(MakeFrame(0, IPC::MSG_TYPE_REGISTER, u"abc", "last"));
  ASSERT_TRUE(atPeer.WaitForCount(5));
  EXPECT_EQ(atPeer.Bodies(),
            (std::vector<std::string>{"register", "event", "unregister", "after", "last"}));
  EXPECT_EQ(plat::sim::CopyDataSends(peer.Window()), 7u);  // the hello was tried once
}

TEST_F(ChannelTest, RefusedFrameIsRetriedAndHelloIsDropped) {
  RecordingListener atPeer(0);
  Endpoint peer(true, u"", {&atPeer});
  Endpoint stub(false, u"abc");
  plat::sim::SetWindowBehaviour(peer.Window(), WindowBehaviour::kRefuse);
  stub.Channel().PostFrame(MakeFrame(0, IPC::MSG_TYPE_HELLO, u"abc", "hello"));
  stub.Channel().PostFrame(MakeFrame(0, IPC::MSG_TYPE_REGISTER, u"abc", "register"));
  ASSERT_TRUE(WaitUntil([&] { return plat::sim::CopyDataSends(peer.Window()) >= 4; }));
  plat::sim::SetWindowBehaviour(peer.Window(), WindowBehaviour::kNormal);
  ASSERT_TRUE(atPeer.WaitForCount(1));
  stub.Channel().PostFrame(MakeFrame(0, IPC::MSG_TYPE_REGISTER, u"abc", "marker"));
  ASSERT_TRUE(atPeer.WaitForCount(2));
  EXPECT_EQ(atPeer.Bodies(), (std::vector<std::string>{"register", "marker"}));
}

TEST_F(ChannelTest, RouteSevenAndTypeZeroAreDropped) {
  RecordingListener atPeer(0), seven(7);
  Endpoint peer(true, u"", {&atPeer, &seven});
  Endpoint stub(false, u"abc");
  stub.Channel().PostFrame(MakeFrame(7, 1, u"abc", "route7"));
  stub.Channel().PostFrame(MakeFrame(0, IPC::MSG_TYPE_NONE, u"abc", "type0"));
  stub.Channel().PostFrame(MakeFrame(0, 1, u"abc", "kept"));
  ASSERT_TRUE(atPeer.WaitForCount(1));
  EXPECT_EQ(atPeer.Bodies(), std::vector<std::string>{"kept"});
  EXPECT_EQ(seven.Count(), 0u);
  EXPECT_EQ(plat::sim::CopyDataSends(peer.Window()), 1u);
}

TEST_F(ChannelTest, PopupManagerThatGoesAwayIsWaitedForWithoutSpinning) {
  TestClock clock;
  RecordingListener first(0);
  auto peer = std::make_unique<Endpoint>(true, u"", std::vector<PopMgr::IChannelListener*>{&first});
  Endpoint stub(false, u"abc");
  stub.Channel().PostFrame(MakeFrame(0, 1, u"abc", "before"));
  ASSERT_TRUE(first.WaitForCount(1));

  plat::sim::VanishWindow(peer->Window());  // the popup manager's process died
  peer.reset();
  for (int i = 0; i < 3; ++i)
    stub.Channel().PostFrame(MakeFrame(0, 2, u"abc", "while gone " + std::to_string(i)));
  stub.Channel().PostFrame(MakeFrame(0, IPC::MSG_TYPE_HELLO, u"abc", "hello"));
  ASSERT_TRUE(WaitForWaitsAhead());
  const uint64_t finds = plat::sim::FindWindowCalls();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(clock.StepToNextWait(), 20u);
  ASSERT_TRUE(WaitForWaitsAhead());
  // One look per look interval, not one per retried frame.
  EXPECT_LE(plat::sim::FindWindowCalls() - finds, 20u);

  RecordingListener second(0);
  Endpoint again(true, u"", {&second});
  EXPECT_EQ(clock.StepToNextWait(), 20u);
  ASSERT_TRUE(second.WaitForCount(3));
  stub.Stop();  // its send thread has ended: nothing more arrives
  std::vector<std::string> got = second.Bodies();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"while gone 0", "while gone 1", "while gone 2"}));
}

TEST_F(ChannelTest, FramesPutBackAfterAFailedSendAreNeverRefusedByTheBound) {
  const uint32_t kFrameCost = 400;  // about: a frame below and its queue node
  // Each send hangs for 20 ms, long enough for a producer to fill the room
  // that the frame in flight left, so that it goes back over the bound.
  PopMgr::SetChannelTimingsForTest({20, 5, 1000, 10 * kFrameCost});
  RecordingListener atPeer(0);
  Endpoint peer(true, u"", {&atPeer});
  Endpoint stub(false, u"abc");
  plat::sim::SetWindowBehaviour(peer.Window(), WindowBehaviour::kHang);
  const std::string body(300, 'x');
  std::vector<std::string> accepted;
  int refused = 0;
  for (int i = 0; plat::sim::CopyDataSends(peer.Window()) < 20 && i < 20000; ++i) {
    const std::string tag = std::to_string(i) + body;
    if (stub.Channel().PostFrame(MakeFrame(0, 3, u"abc", tag)) == 1)
      accepted.push_back(tag);
    else
      ++refused;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GT(refused, 0);
  plat::sim::SetWindowBehaviour(peer.Window(), WindowBehaviour::kNormal);
  ASSERT_TRUE(atPeer.WaitForCount(accepted.size()));
  stub.Stop();  // its send thread has ended: nothing more arrives
  std::vector<std::string> got = atPeer.Bodies();
  std::sort(got.begin(), got.end());
  std::sort(accepted.begin(), accepted.end());
  EXPECT_EQ(got, accepted);  // every accepted frame, once
}

TEST_F(ChannelTest, PauseFollowsOnlyTheAttemptThatFailed) {
  TestClock clock;
  PopMgr::SetChannelTimingsForTest({400, 100, 1000});
  RecordingListener atPeer(0);
  Endpoint peer(true, u"", {&atPeer});
  Endpoint stub(false, u"abc");
  plat::sim::SetWindowBehaviour(peer.Window(), WindowBehaviour::kRefuse);
  stub.Channel().PostFrame(MakeFrame(0, IPC::MSG_TYPE_HELLO, u"abc", "hello"));
  ASSERT_TRUE(WaitUntil([&] { return plat::sim::CopyDataSends(peer.Window()) == 1; }));
  plat::sim::SetWindowBehaviour(peer.Window(), WindowBehaviour::kNormal);
  // Neither these nor the marker failed: one pause (after the hello) in all.
  for (int i = 0; i < 30; ++i) stub.Channel().PostFrame(MakeFrame(7, 1, u"abc", "route 7"));
  stub.Channel().PostFrame(MakeFrame(0, IPC::MSG_TYPE_REGISTER, u"abc", "marker"));
  EXPECT_EQ(clock.StepToNextWait(), 100u);
  ASSERT_TRUE(atPeer.WaitForCount(1));
  EXPECT_EQ(atPeer.Bodies(), std::vector<std::string>{"marker"});
}

// ---- route 1 (popup-manager role)

TEST_F(ChannelTest, StubWindowCacheFollowsARecreatedStubWindow) {
  Endpoint peer(true, u"");
  RecordingListener firstSide(1);
  auto stub =
      std::make_unique<Endpoint>(false, u"abc", std::vector<PopMgr::IChannelListener*>{&firstSide});
  WindowHandle firstWindow = stub->Window();
  peer.Channel().PostFrame(MakeFrame(1, 4, u"abc", "one"));
  ASSERT_TRUE(firstSide.WaitForCount(1));
  stub.reset();  // the window is destroyed, its cache entry is stale

  RecordingListener secondSide(1);
  Endpoint renewed(false, u"abc", {&secondSide});
  ASSERT_NE(renewed.Window(), firstWindow);
  peer.Channel().PostFrame(MakeFrame(1, 4, u"abc", "two"));
  ASSERT_TRUE(secondSide.WaitForCount(1));
  EXPECT_EQ(secondSide.Bodies(), std::vector<std::string>{"two"});
  EXPECT_EQ(firstSide.Count(), 1u);

  // A stub that is gone: the frame is dropped (after its failure line), never retried.
  peer.Channel().PostFrame(MakeFrame(1, 4, u"nobody", "lost"));
  peer.Channel().PostFrame(MakeFrame(1, 4, u"abc", "three"));
  ASSERT_TRUE(secondSide.WaitForCount(2));
  EXPECT_EQ(secondSide.Bodies(), (std::vector<std::string>{"two", "three"}));
  EXPECT_EQ(plat::sim::CopyDataSends(renewed.Window()), 2u);
}

TEST_F(ChannelTest, RouteOneFrameWithoutAStubNameGoesToTheBarePrefixWindow) {
  Endpoint peer(true, u"");
  RecordingListener side(1);
  // A stub whose name is empty has the bare prefix as its class.
  Endpoint stub(false, u"", {&side});
  IPC::Message noName(1, 4, IPC::kFramePriority);  // first item missing
  peer.Channel().PostFrame(noName);
  ASSERT_TRUE(side.WaitForCount(1));
}

// ---- shutdown

// A popup manager's listener that holds the send thread inside the send of
// the frame "first" until Release.
class HoldingListener : public RecordingListener {
 public:
  HoldingListener() : RecordingListener(0), m_release(m_promise.get_future().share()) {
    SetHook([this](const Received& r) {
      if (r.bytes != "first") return;
      m_held = true;
      // Released by the test, or by the destructor; bounded all the same, as
      // the endpoints that send to it go first.
      m_release.wait_for(testsupport::kBlockingLimit);
    });
  }
  ~HoldingListener() override { Release(); }
  bool WaitHeld() {
    return WaitUntil([&] { return m_held.load(); });
  }
  void Release() {
    if (!m_released.exchange(true)) m_promise.set_value();
  }

 private:
  std::promise<void> m_promise;
  std::shared_future<void> m_release;
  std::atomic<bool> m_held{false}, m_released{false};
};

TEST_F(ChannelTest, CloseDeliversWhatIsQueuedToALivePeer) {
  PopMgr::SetChannelTimingsForTest({5000, 20, 5000});
  HoldingListener atPeer;
  Endpoint peer(true, u"", {&atPeer});
  auto stub = std::make_unique<Endpoint>(false, u"abc");
  stub->Channel().PostFrame(MakeFrame(0, 1, u"abc", "first"));
  ASSERT_TRUE(atPeer.WaitHeld());
  for (int i = 0; i < 3; ++i) stub->Channel().PostFrame(MakeFrame(0, 1, u"abc", std::to_string(i)));

  std::thread closer([&] { stub->Stop(); });
  EXPECT_TRUE(stub->WaitClosing());  // Close runs with three frames queued
  atPeer.Release();
  testsupport::Join(closer, "the close with frames queued");
  EXPECT_EQ(atPeer.Bodies(), (std::vector<std::string>{"first", "0", "1", "2"}));
}

TEST_F(ChannelTest, WaitUntilSentReturnsOnceTheLastFrameIsDelivered) {
  PopMgr::SetChannelTimingsForTest({5000, 20, 5000});
  HoldingListener atPeer;
  Endpoint peer(true, u"", {&atPeer});
  Endpoint stub(false, u"abc");
  EXPECT_TRUE(stub.Channel().WaitUntilSent(0));  // nothing queued yet
  stub.Channel().PostFrame(MakeFrame(0, 1, u"abc", "first"));
  ASSERT_TRUE(atPeer.WaitHeld());
  // The queue is empty, its only frame in the send thread's hands.
  EXPECT_FALSE(stub.Channel().WaitUntilSent(50));
  stub.Channel().PostFrame(MakeFrame(0, 1, u"abc", "second"));
  atPeer.Release();
  ASSERT_TRUE(stub.Channel().WaitUntilSent(10000));
  EXPECT_EQ(atPeer.Bodies(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(ChannelTest, FramesPostedWhileCloseDrainsAreDeliveredAndRefusedAfterwards) {
  PopMgr::SetChannelTimingsForTest({5000, 20, 5000});
  HoldingListener atPeer;
  Endpoint peer(true, u"", {&atPeer});
  auto stub = std::make_unique<Endpoint>(false, u"abc");
  CChannel& channel = stub->Channel();
  channel.PostFrame(MakeFrame(0, 1, u"abc", "first"));
  ASSERT_TRUE(atPeer.WaitHeld());
  std::thread closer([&] { stub->Stop(); });
  EXPECT_TRUE(stub->WaitClosing());  // Close waits for the send thread
  // An UnRegister from another host thread during UninitStub.
  EXPECT_EQ(channel.PostFrame(MakeFrame(0, IPC::MSG_TYPE_UNREGISTER, u"abc", "late")), 1);
  EXPECT_EQ(channel.PostData(0, IPC::MSG_TYPE_CLIENT_TO_POPMGR_EVENT, "x", 1), 1);
  atPeer.Release();
  testsupport::Join(closer, "the close with frames queued");
  ASSERT_EQ(atPeer.Count(), 3u);
  EXPECT_EQ(atPeer.Bodies()[1], "late");
  EXPECT_EQ(atPeer.Frames()[2].type, IPC::MSG_TYPE_CLIENT_TO_POPMGR_EVENT);
  EXPECT_EQ(channel.PostFrame(MakeFrame(0, 1, u"abc", "after")), 0);
}

TEST_F(ChannelTest, CloseEndsAtOnceWhenThePeerIsGone) {
  PopMgr::SetChannelTimingsForTest({400, 20, 5000});
  RecordingListener atPeer(0);
  auto peer =
      std::make_unique<Endpoint>(true, u"", std::vector<PopMgr::IChannelListener*>{&atPeer});
  Endpoint stub(false, u"abc");
  stub.Channel().PostFrame(MakeFrame(0, 1, u"abc", "first"));
  ASSERT_TRUE(atPeer.WaitForCount(1));
  plat::sim::VanishWindow(peer->Window());
  for (int i = 0; i < 3; ++i) stub.Channel().PostFrame(MakeFrame(0, 1, u"abc", "queued"));
  const auto start = Clock::now();
  stub.Stop();
  // Well inside the 5000 ms drain limit: the drain did not run.
  EXPECT_LT(MsSince(start), 2500);
  EXPECT_EQ(atPeer.Count(), 1u);
}

TEST_F(ChannelTest, DrainToAPeerThatFailsEverySendStopsAtItsBoundWithoutSpinning) {
  struct Case {
    const char* name;
    WindowBehaviour behaviour;
    PopMgr::ChannelTimings timings;
    uint64_t maxSends;
  };
  // Drain limit 600 ms. A hung peer: each try waits its 200 ms time-out. A
  // refusing one fails at once: a pause of 50 ms after each try, not a busy
  // loop. The clock starts near the wrap of the 32-bit tick.
  const Case cases[] = {
      {"hung", WindowBehaviour::kHang, {200, 20, 600}, 600 / 200 + 1},
      {"refusing", WindowBehaviour::kRefuse, {400, 50, 600}, 600 / 50 + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestClock clock(0xFFFFFF00u);
    PopMgr::SetChannelTimingsForTest(c.timings);
    Endpoint peer(true, u"");
    Endpoint stub(false, u"abc");
    plat::sim::SetWindowBehaviour(peer.Window(), c.behaviour);
    for (int i = 0; i < 10; ++i) stub.Channel().PostFrame(MakeFrame(0, 2, u"abc", "stuck"));
    ASSERT_TRUE(WaitUntil([&] { return plat::sim::CopyDataSends(peer.Window()) >= 1; }));
    // Parked in the pause after the first failed try when the quit comes.
    if (c.behaviour == WindowBehaviour::kHang) {
      ASSERT_EQ(clock.StepToNextWait(), c.timings.sendTimeoutMs);
    }
    ASSERT_TRUE(WaitForWaitsAhead());
    const uint64_t sendsBefore = plat::sim::CopyDataSends(peer.Window());
    uint32_t took = 0;
    ASSERT_TRUE(CloseOnTestClock(
        clock, [&] { stub.Stop(); }, &took));
    const uint64_t sends = plat::sim::CopyDataSends(peer.Window()) - sendsBefore;
    EXPECT_GE(took, 600u - 200);  // it kept trying while the peer was there
    EXPECT_LE(sends, c.maxSends);
    // At most one try and its pause past the limit.
    EXPECT_LE(took, 600 + c.timings.sendTimeoutMs + c.timings.lookIntervalMs);
  }
}

// ---- producers

TEST_F(ChannelTest, ProducersNeverWaitForAHungReceiver) {
  TestClock clock;
  PopMgr::SetChannelTimingsForTest({2000, 20, 1000});
  RecordingListener atPeer(0);
  Endpoint peer(true, u"", {&atPeer});
  Endpoint stub(false, u"abc");
  plat::sim::SetWindowBehaviour(peer.Window(), WindowBehaviour::kHang);
  stub.Channel().PostFrame(MakeFrame(0, 1, u"abc", "stuck"));
  ASSERT_TRUE(WaitUntil([&] { return plat::sim::CopyDataSends(peer.Window()) == 1; }));

  constexpr int kThreads = 8, kEach = 100;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        IPC::Message frame = MakeFrame(0, 3, u"abc", std::to_string(t * kEach + i));
        EXPECT_EQ(stub.Channel().PostFrame(frame), 1);
      }
    });
  }
  testsupport::JoinAll(producers, "the producers");
  // All posted while the send thread was still inside its first hung send.
  EXPECT_EQ(plat::sim::CopyDataSends(peer.Window()), 1u);

  plat::sim::SetWindowBehaviour(peer.Window(), WindowBehaviour::kNormal);
  ASSERT_EQ(clock.StepToNextWait(), 2000u);  // the hung send times out
  ASSERT_EQ(clock.StepToNextWait(), 20u);    // the pause after it
  ASSERT_TRUE(atPeer.WaitForCount(kThreads * kEach + 1, 30000));
  std::vector<std::string> got = atPeer.Bodies();
  EXPECT_EQ(got.back(), "stuck");  // the timed-out frame went to the back
  // Each producer's frames stay in its own order.
  std::vector<int> last(kThreads, -1);
  for (size_t i = 0; i + 1 < got.size(); ++i) {
    int n = std::stoi(got[i]);
    EXPECT_GT(n % kEach, last[n / kEach]);
    last[n / kEach] = n % kEach;
  }
}

}  // namespace
