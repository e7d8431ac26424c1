// The send queue on its own: order, the byte bound, its log lines (read back
// from the simulated log file), the end of its intake, and producers racing
// the thread that takes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "channel/send_queue.h"
#include "channel_test_util.h"
#include "logging/smart_log.h"
#include "platform/sim/sim_fs.h"

namespace {

namespace plat = PopMgr::plat;
using channel_test::MakeFrame;
using channel_test::Occurrences;
using PopMgr::CSendQueue;

constexpr char16_t kLogPath[] = u"C:\\Logs\\send_queue_test.log";

class SendQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::sim::ResetFileSystem();
    g_SmartLogger.SetLogFile(kLogPath);
    g_bLogOn.store(1);
  }
  void TearDown() override { g_bLogOn.store(0); }
  static size_t Count(const std::string& line) {
    std::string log;
    plat::sim::ReadFile(kLogPath, &log);
    return Occurrences(log, line);
  }
};

// The bytes a listener would read from a taken frame; "" for none.
std::string BodyOf(const CSendQueue::FramePtr& frame) {
  return frame ? testsupport::DecodeFrame(frame->View()).bytes : std::string();
}

// A frame of exactly `length` bytes, header included: route 0, type 3.
IPC::Message FrameOfSize(size_t length) {
  static std::vector<uint8_t> block(1024);
  const uint32_t header[4] = {static_cast<uint32_t>(length - IPC::kMessageHeaderSize), 0,
                              IPC::MSG_TYPE_CLIENT_TO_POPMGR_EVENT, IPC::kFramePriority};
  std::memcpy(block.data(), header, sizeof header);
  return IPC::Message(block.data(), length);
}

TEST_F(SendQueueTest, FramesLeaveInTheOrderTheyCameAndAFramePutBackGoesLast) {
  CSendQueue queue(1 << 20);
  for (const char* body : {"a", "b", "c"}) {
    IPC::Message frame = MakeFrame(0, 3, u"abc", body);
    ASSERT_TRUE(queue.Post(frame));
    frame = MakeFrame(0, 3, u"abc", "overwritten");  // the queue holds its own copy
  }
  CSendQueue::FramePtr first = queue.Take(false);
  EXPECT_EQ(BodyOf(first), "a");
  queue.PutBack(std::move(first));
  std::vector<std::string> taken;
  while (CSendQueue::FramePtr frame = queue.Take(false)) taken.push_back(BodyOf(frame));
  EXPECT_EQ(taken, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_TRUE(queue.Post(MakeFrame(0, 3, u"abc", "d")));  // an empty look ends nothing
  EXPECT_EQ(BodyOf(queue.Take(false)), "d");
}

TEST_F(SendQueueTest, ReadyIsSetForAFrameAtAnEmptyQueueAndWhileFramesRemainAfterATake) {
  CSendQueue queue(1 << 20);
  _BaseModule::CEvent& ready = queue.ReadyEvent();
  EXPECT_FALSE(ready.Wait(0));
  ASSERT_TRUE(queue.Post(MakeFrame(0, 3, u"abc", "a")));
  EXPECT_TRUE(ready.Wait(0));
  ASSERT_TRUE(queue.Post(MakeFrame(0, 3, u"abc", "b")));
  EXPECT_FALSE(ready.Wait(0));  // the queue was not empty
  CSendQueue::FramePtr a = queue.Take(false);
  EXPECT_TRUE(ready.Wait(0));  // "b" is left
  CSendQueue::FramePtr b = queue.Take(false);
  EXPECT_FALSE(ready.Wait(0));
  queue.PutBack(std::move(b));
  EXPECT_TRUE(ready.Wait(0));
}

TEST_F(SendQueueTest, RefusalStartsAtTheFirstByteBeyondTheBoundAndEndsWithTheNextAcceptedFrame) {
  const size_t bound = 2 * CSendQueue::Cost(64) + CSendQueue::Cost(32);
  CSendQueue queue(bound);
  ASSERT_TRUE(queue.Post(FrameOfSize(64)));
  ASSERT_TRUE(queue.Post(FrameOfSize(64)));
  EXPECT_FALSE(queue.Post(FrameOfSize(33)));
  EXPECT_EQ(Count("Channel send queue is full (" + std::to_string(2 * CSendQueue::Cost(64)) +
                  " bytes queued), refusing frames until it drains"),
            1u);
  EXPECT_TRUE(queue.Post(FrameOfSize(32)));  // exactly at the bound
  EXPECT_EQ(Count("Channel send queue accepts frames again, 1 refused while it was full"), 1u);
  EXPECT_FALSE(queue.Post(FrameOfSize(IPC::kMessageHeaderSize)));
  EXPECT_FALSE(queue.Post(FrameOfSize(IPC::kMessageHeaderSize)));
  EXPECT_EQ(Count("Channel send queue is full (" + std::to_string(bound) + " bytes queued)"), 1u);
  EXPECT_EQ(Count("Channel send queue is full ("), 2u);  // one line per run of refusals

  CSendQueue::FramePtr taken = queue.Take(false);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(queue.Post(FrameOfSize(64)));  // the room the taken frame left
  EXPECT_EQ(Count("Channel send queue accepts frames again, 2 refused while it was full"), 1u);
  // A frame put back is never refused, also beyond the bound.
  queue.PutBack(std::move(taken));
  EXPECT_FALSE(queue.Post(FrameOfSize(IPC::kMessageHeaderSize)));
  size_t left = 0;
  while (queue.Take(false)) ++left;
  EXPECT_EQ(left, 4u);
}

TEST_F(SendQueueTest, RefusalsStillUncountedWhenTheIntakeEndsAreCountedAndLaterPostsAreNot) {
  CSendQueue queue(CSendQueue::Cost(64));
  ASSERT_TRUE(queue.Post(FrameOfSize(64)));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(queue.Post(FrameOfSize(64)));
  queue.StopAccepting();
  EXPECT_EQ(Count("Channel send queue refused 3 frames while it was full"), 1u);
  // Refused because the intake ended: no count, no line.
  EXPECT_FALSE(queue.Post(FrameOfSize(16)));
  queue.StopAccepting();
  EXPECT_EQ(Count("Channel send queue refused"), 1u);
  EXPECT_EQ(Count("Channel send queue is full ("), 1u);
  EXPECT_EQ(Count("accepts frames again"), 0u);
}

TEST_F(SendQueueTest, DiscardCountsWhatIsLeftByRouteAndTypeAndEmptiesTheQueue) {
  CSendQueue queue(1 << 20);
  queue.Discard();  // nothing queued: no line
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.Post(MakeFrame(0, 3, u"abc", "event")));
  ASSERT_TRUE(queue.Post(MakeFrame(7, 1, u"abc", "other route")));
  ASSERT_TRUE(queue.Post(MakeFrame(0, 1, u"abc", "register")));
  ASSERT_TRUE(queue.Post(MakeFrame(1, 4, u"abc", "to a stub")));
  EXPECT_EQ(BodyOf(queue.Take(false)), "event");  // sent: not discarded
  queue.StopAccepting();
  queue.Discard();
  EXPECT_EQ(Count("Channel discarded 5 queued frames at shutdown: route 0 type 1 x 1, "
                  "route 0 type 3 x 2, route 1 type 4 x 1, route 7 type 1 x 1\r\n"),
            1u);
  EXPECT_FALSE(queue.Take(false));
  queue.Discard();
  EXPECT_EQ(Count("Channel discarded"), 1u);
}

// While draining, frames are still accepted; the look that finds the queue
// empty ends the intake, so nothing is left to discard.
TEST_F(SendQueueTest, DrainTakesWhatComesUntilItFindsTheQueueEmptyAndThenEndsTheIntake) {
  CSendQueue queue(1 << 20);
  ASSERT_TRUE(queue.Post(MakeFrame(0, 3, u"abc", "a")));
  EXPECT_EQ(BodyOf(queue.Take(true)), "a");
  EXPECT_TRUE(queue.Post(MakeFrame(0, 3, u"abc", "b")));  // the drain has not looked empty yet
  EXPECT_EQ(BodyOf(queue.Take(true)), "b");
  EXPECT_FALSE(queue.Take(true));
  EXPECT_FALSE(queue.Post(MakeFrame(0, 3, u"abc", "late")));
  queue.StopAccepting();
  queue.Discard();
  EXPECT_EQ(Count("Channel send queue refused"), 0u);
  EXPECT_EQ(Count("Channel discarded"), 0u);
}

// A drain cut at its limit leaves frames queued: they are refused no more
// than any other once the intake ends, and discarded with their count.
TEST_F(SendQueueTest, WhatADrainCutShortLeavesIsDiscardedWithItsCount) {
  CSendQueue queue(1 << 20);
  for (const char* body : {"a", "b", "c"}) ASSERT_TRUE(queue.Post(MakeFrame(0, 2, u"abc", body)));
  EXPECT_EQ(BodyOf(queue.Take(true)), "a");
  queue.StopAccepting();
  EXPECT_FALSE(queue.Post(MakeFrame(0, 2, u"abc", "late")));
  queue.Discard();
  EXPECT_EQ(Count("Channel discarded 2 queued frames at shutdown: route 0 type 2 x 2\r\n"), 1u);
}

TEST(SendQueueThreads, ProducersRacingTheTakerLoseNoAcceptedFrameAndKeepTheirOwnOrder) {
  constexpr int kProducers = 4, kPosts = 4000;
  // Room for about 50 frames: producers meet the bound now and then.
  CSendQueue queue(50 * CSendQueue::Cost(MakeFrame(0, 3, u"abc", "0:0000").size()));
  std::vector<std::vector<int>> accepted(kProducers), taken(kProducers);
  std::atomic<int> running{kProducers};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPosts; ++i) {
        char body[8];
        std::snprintf(body, sizeof body, "%d:%04d", p, i);
        if (queue.Post(MakeFrame(0, 3, u"abc", body))) accepted[p].push_back(i);
      }
      --running;
    });
  std::thread taker([&] {
    for (;;) {
      const bool last = running == 0;
      while (CSendQueue::FramePtr frame = queue.Take(false)) {
        const std::string body = BodyOf(frame);
        taken[body[0] - '0'].push_back(std::stoi(body.substr(2)));
      }
      if (last) return;
      (void)queue.ReadyEvent().Wait(10);
    }
  });
  testsupport::JoinAll(producers, "the producers");
  testsupport::Join(taker, "the taker");
  size_t total = 0;
  for (int p = 0; p < kProducers; ++p) {
    EXPECT_EQ(taken[p], accepted[p]) << "producer " << p;
    total += accepted[p].size();
  }
  EXPECT_GT(total, 0u);
  EXPECT_LT(total, size_t{kProducers} * kPosts);  // the bound refused some
}

// Rounds in which the drain finds the queue empty while producers still
// post: a frame accepted after that look would be left behind.
TEST(SendQueueThreads, EveryFramePostedAcrossTheDrainsEndIsTakenOrRefused) {
  constexpr int kRounds = 200, kProducers = 2, kPosts = 5000;
  const IPC::Message frame = MakeFrame(0, 3, u"abc", "x");
  for (int round = 0; round < kRounds; ++round) {
    CSendQueue queue(size_t{64} << 20);  // never full: a refusal means the intake ended
    std::atomic<int> accepted{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
      producers.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kPosts && queue.Post(frame); ++i) ++accepted;
      });
    int taken = 0;
    go = true;
    while (taken < 10)
      if (queue.Take(false)) ++taken;
    while (queue.Take(true)) ++taken;
    testsupport::JoinAll(producers, "the producers");
    ASSERT_EQ(taken, accepted.load()) << "round " << round;
    ASSERT_FALSE(queue.Post(frame));
    ASSERT_FALSE(queue.Take(false));  // nothing was accepted after the last look
  }
}

}  // namespace
