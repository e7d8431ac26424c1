// The channel's log lines, read back from the simulated log file.
#include <gtest/gtest.h>

#include <string>

#include "channel/channel.h"
#include "channel/channel_timings.h"
#include "channel_test_util.h"
#include "ipc/transport.h"
#include "logging/smart_log.h"
#include "platform/codepage.h"
#include "platform/sim/facility.h"
#include "platform/sim/sim_fs.h"
#include "platform/sim/sim_window.h"

using namespace PopMgr;

namespace {

using namespace channel_test;
using plat::WindowHandle;

constexpr char16_t kLogPath[] = u"C:\\Logs\\channel_test.log";

std::string Gbk(const std::u16string& text) {
  return plat::WideToMultiByte(plat::kCodePageGbk, text);
}

class ChannelLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PopMgr::SetChannelTimingsForTest({300, 20, 1000});
    plat::sim::ResetAll();
    g_SmartLogger.SetLogFile(kLogPath);
    g_bLogOn.store(1);
  }
  void TearDown() override {
    g_bLogOn.store(0);
    PopMgr::ResetChannelTimingsForTest();
  }
  static std::string Log() {
    std::string bytes;
    plat::sim::ReadFile(kLogPath, &bytes);
    return bytes;
  }
  static size_t Count(const std::string& line) { return Occurrences(Log(), line); }
};

TEST_F(ChannelLogTest, InitLogsOnceAndTheFirstPhaseLogsEachLook) {
  {
    PopMgr::CChannel channel;
    LoopThread loop(
        [&] {
          channel.Init(false, u"abc");
          channel.Init(false, u"abc");
        },
        [&] { channel.Close(); });
    ASSERT_TRUE(
        WaitUntil([] { return Count("times 2, checkcheck popmgr wnd DOES NOT exist.") == 1; }));
  }
  const std::string log = Log();
  const std::string init =
      Gbk(u"Init stub Channel: local=" + StubClass(u"abc") + u", remote=" + PopMgrClass());
  EXPECT_EQ(Occurrences(log, init), 1u);
  EXPECT_EQ(Occurrences(log, "times 0, checkcheck popmgr wnd DOES NOT exist."), 1u);
  EXPECT_EQ(Occurrences(log, "times 1, checkcheck popmgr wnd DOES NOT exist."), 1u);
  EXPECT_EQ(Occurrences(log, "channel send thread quit."), 1u);
  EXPECT_EQ(Occurrences(log, "check popmgr wnd exist."), 0u);
}

TEST_F(ChannelLogTest, PeerFoundAtInitAndAfterLooking) {
  {
    Endpoint peer(true, u"");
    Endpoint stub(false, u"abc");
    ASSERT_TRUE(WaitUntil([] { return Count("times 0, check popmgr wnd exist.") >= 1; }));
  }
  EXPECT_EQ(Count(Gbk(u"Init PopMgr channel: local=" + PopMgrClass() + u", remote stub prefix=" +
                      PopMgr::kStubWindowPrefix)),
            1u);
  {
    Endpoint stub(false, u"late");
    ASSERT_TRUE(WaitUntil([] { return Count("times 1, checkcheck popmgr wnd") == 1; }));
    Endpoint peer(true, u"");
    // "times n" counts the looks made, the successful one included.
    ASSERT_TRUE(WaitUntil([] {
      const std::string log = Log();
      for (int n = 2; n < 100; ++n)
        if (Occurrences(log, "times " + std::to_string(n) + ", check popmgr wnd exist."))
          return true;
      return false;
    }));
  }
}

TEST_F(ChannelLogTest, ReceivePathLines) {
  RecordingListener a(1);
  Endpoint peer(true, u"");
  Endpoint stub(false, u"abc", {&a});
  peer.Channel().PostFrame(MakeFrame(1, 4, u"abc", "x"));
  ASSERT_TRUE(a.WaitForCount(1));
  EXPECT_EQ(Count("Channle received copydata:34952"), 1u);
  EXPECT_EQ(Count("push msg to route: 1, type=4"), 1u);

  plat::SendWindowMessage(stub.Window(), plat::kWmCopyData, 0, 0);
  EXPECT_EQ(Count("Channle received copydata:0"), 1u);

  // A frame whose sender is not the popup manager.
  IPC::Message frame = MakeFrame(1, 4, u"abc", "y");
  plat::SendCopyData(stub.Window(), stub.Window(),
                     {IPC::kFrameMarker, frame.data(), static_cast<uint32_t>(frame.size())}, 1000);
  EXPECT_EQ(Count("Channel ignored copydata from unexpected window:"), 1u);
  EXPECT_EQ(Count("push msg to route"), 1u);
  EXPECT_EQ(a.Count(), 1u);
}

TEST_F(ChannelLogTest, SendFailureLines) {
  Endpoint peer(true, u"");
  Endpoint stub(false, u"abc");
  plat::sim::SetWindowBehaviour(peer.Window(), plat::sim::WindowBehaviour::kRefuse);
  stub.Channel().PostFrame(MakeFrame(0, IPC::MSG_TYPE_HELLO, u"abc", "hello"));
  ASSERT_TRUE(WaitUntil([] {
    return Count("SendMessageTimeout failed, route=ROUTING_CONFIG_CENTER, msg type=5") == 1;
  }));
  peer.Channel().PostFrame(MakeFrame(1, 4, u"nobody", "x"));
  ASSERT_TRUE(WaitUntil([] {
    return Count("SendMessageTimeout failed, route=ROUTING_CONFIG_CENTER_STUB, msg type=4") == 1;
  }));
}

TEST_F(ChannelLogTest, WindowFailuresAreLoggedAndInitMayBeRetried) {
  PopMgr::CChannel channel;
  WindowHandle afterClassFailure, afterCreateFailure, retried;
  LoopThread loop(
      [&] {
        // The class exists already: registration fails.
        auto proc = [](WindowHandle, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; };
        ASSERT_TRUE(plat::RegisterWindowClass(StubClass(u"taken"), proc));
        channel.Init(false, u"taken");
        afterClassFailure = plat::FindTopLevelWindow(StubClass(u"taken"), StubClass(u"taken"));
        plat::UnregisterWindowClass(StubClass(u"taken"));

        plat::sim::SetWindowCreationFails(true);
        channel.Init(false, u"abc");
        plat::sim::SetWindowCreationFails(false);
        afterCreateFailure = plat::FindTopLevelWindow(StubClass(u"abc"), StubClass(u"abc"));
        channel.Init(false, u"abc");
        retried = plat::FindTopLevelWindow(StubClass(u"abc"), StubClass(u"abc"));
      },
      [&] { channel.Close(); });
  EXPECT_FALSE(afterClassFailure);
  EXPECT_FALSE(afterCreateFailure);
  EXPECT_TRUE(retried);
  EXPECT_EQ(Count(Gbk(u"注册窗口类失败")), 1u);
  EXPECT_EQ(Count(Gbk(u"创建窗口失败")), 1u);
  // Each Init logs its line, whether or not the window came up.
  EXPECT_EQ(Count("Init stub Channel: local="), 3u);
  loop.Stop();
  EXPECT_FALSE(plat::FindTopLevelWindow(StubClass(u"abc"), StubClass(u"abc")));
}

TEST_F(ChannelLogTest, QueueRefusesPastItsBoundAndAcceptsAgainOnceDrained) {
  PopMgr::SetChannelTimingsForTest({300, 20, 1000, 4096});
  RecordingListener atPeer(0);
  auto stub = std::make_unique<Endpoint>(false, u"abc");
  // No popup manager yet: frames stay queued until the bound.
  const std::string body(100, 'b');
  int accepted = 0, refused = 0;
  for (int i = 0; i < 100; ++i)
    (stub->Channel().PostFrame(MakeFrame(0, 3, u"abc", body)) == 1 ? accepted : refused)++;
  EXPECT_GT(accepted, 4096 / 200);
  EXPECT_LT(accepted, 4096 / 100);
  EXPECT_EQ(accepted + refused, 100);
  EXPECT_EQ(stub->Channel().PostData(0, 3, body.data(), static_cast<int>(body.size())), 0);
  ++refused;
  EXPECT_EQ(Count("Channel send queue is full ("), 1u);  // one line, not one per frame

  Endpoint peer(true, u"", {&atPeer});
  ASSERT_TRUE(atPeer.WaitForCount(static_cast<size_t>(accepted)));
  EXPECT_EQ(stub->Channel().PostFrame(MakeFrame(0, 1, u"abc", "again")), 1);
  ASSERT_TRUE(atPeer.WaitForCount(static_cast<size_t>(accepted) + 1));
  EXPECT_EQ(atPeer.Bodies().back(), "again");
  EXPECT_EQ(Count("Channel send queue accepts frames again, " + std::to_string(refused) +
                  " refused while it was full"),
            1u);
  stub.reset();
  EXPECT_EQ(Count("Channel discarded"), 0u);
}

TEST_F(ChannelLogTest, ShutdownCountsTheFramesItDiscardsByRouteAndType) {
  {
    Endpoint stub(false, u"abc");  // no popup manager: nothing can be sent
    for (int i = 0; i < 3; ++i) stub.Channel().PostFrame(MakeFrame(0, 3, u"abc", "event"));
    stub.Channel().PostFrame(MakeFrame(0, 1, u"abc", "register"));
    stub.Channel().PostFrame(MakeFrame(7, 1, u"abc", "other route"));
  }
  EXPECT_EQ(Count("Channel discarded 5 queued frames at shutdown: route 0 type 1 x 1, "
                  "route 0 type 3 x 3, route 7 type 1 x 1"),
            1u);
}

TEST_F(ChannelLogTest, RefusalsStillUncountedAtShutdownAreCounted) {
  PopMgr::SetChannelTimingsForTest({300, 20, 1000, 2048});
  int accepted = 0, refused = 0;
  {
    Endpoint stub(false, u"abc");
    for (int i = 0; i < 40; ++i)
      (stub.Channel().PostFrame(MakeFrame(0, 3, u"abc", std::string(100, 'b'))) == 1 ? accepted
                                                                                     : refused)++;
  }
  ASSERT_GT(refused, 0);
  EXPECT_EQ(
      Count("Channel send queue refused " + std::to_string(refused) + " frames while it was full"),
      1u);
  EXPECT_EQ(Count("Channel discarded " + std::to_string(accepted) +
                  " queued frames at shutdown: route 0 type 3 x " + std::to_string(accepted)),
            1u);
}

TEST_F(ChannelLogTest, DrainToARefusingPeerWritesOneFailureLinePerTry) {
  TestClock clock;
  PopMgr::SetChannelTimingsForTest({300, 50, 500});
  Endpoint peer(true, u"");
  Endpoint stub(false, u"abc");
  plat::sim::SetWindowBehaviour(peer.Window(), plat::sim::WindowBehaviour::kRefuse);
  stub.Channel().PostFrame(MakeFrame(0, 2, u"abc", "refused"));
  ASSERT_TRUE(WaitUntil([&] { return plat::sim::CopyDataSends(peer.Window()) >= 1; }));
  ASSERT_TRUE(WaitForWaitsAhead());
  uint32_t took = 0;
  ASSERT_TRUE(CloseOnTestClock(
      clock, [&] { stub.Stop(); }, &took));
  const uint64_t sends = plat::sim::CopyDataSends(peer.Window());
  const size_t lines = Count("SendMessageTimeout failed, route=ROUTING_CONFIG_CENTER, msg type=2");
  EXPECT_EQ(lines, sends);
  EXPECT_LE(lines, 500 / 50 + 3u);  // a pause after each, over the whole drain
  EXPECT_EQ(Count("Channel discarded 1 queued frames at shutdown: route 0 type 2 x 1"), 1u);
}

TEST_F(ChannelLogTest, PopupManagerThatDiesDuringASendIsLoggedAndItsReplacementGetsTheFrameFirst) {
  TestClock clock;
  PopMgr::SetChannelTimingsForTest({1000, 20, 1000});
  RecordingListener atFirst(0), atSecond(0);
  auto first =
      std::make_unique<Endpoint>(true, u"", std::vector<PopMgr::IChannelListener*>{&atFirst});
  Endpoint stub(false, u"abc");
  plat::sim::SetWindowBehaviour(first->Window(), plat::sim::WindowBehaviour::kHang);
  stub.Channel().PostFrame(MakeFrame(0, 3, u"abc", "in flight"));
  ASSERT_TRUE(WaitUntil([&] { return plat::sim::CopyDataSends(first->Window()) == 1; }));
  stub.Channel().PostFrame(MakeFrame(0, 3, u"abc", "next"));
  plat::sim::VanishWindow(first->Window());  // its process died during the send
  first.reset();
  Endpoint second(true, u"", {&atSecond});
  ASSERT_EQ(clock.StepToNextWait(), 1000u);  // the send in flight times out
  ASSERT_TRUE(atSecond.WaitForCount(2));
  EXPECT_EQ(atSecond.Bodies(), (std::vector<std::string>{"in flight", "next"}));
  EXPECT_EQ(atFirst.Count(), 0u);
  EXPECT_EQ(Count("SendMessageTimeout failed, route=ROUTING_CONFIG_CENTER, msg type=3"), 1u);
}

}  // namespace
