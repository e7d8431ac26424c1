// The send queue's shipped bound with the production timings: a stub whose
// popup manager is absent queues frames up to exactly 256 MiB and refuses the
// next byte. Eight frames of 32 MiB fill it, so the test holds 256 MiB of
// queued copies for a moment; it has its own program, outside the TSan run.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "channel/channel_timings.h"
#include "channel_test_util.h"
#include "ipc/transport.h"
#include "logging/smart_log.h"
#include "platform/sim/sim_fs.h"

namespace {

using namespace channel_test;

constexpr char16_t kLogPath[] = u"C:\\Logs\\channel_bound_test.log";
constexpr size_t kShippedBound = size_t{256} << 20;

// A frame of exactly `length` bytes (header included) over the front of
// `block`: route 0, type 3, the payload whatever the block holds.
IPC::Message FrameOf(std::vector<uint8_t>& block, size_t length) {
  const uint32_t header[4] = {static_cast<uint32_t>(length - IPC::kMessageHeaderSize), 0,
                              IPC::MSG_TYPE_CLIENT_TO_POPMGR_EVENT, IPC::kFramePriority};
  std::memcpy(block.data(), header, sizeof header);
  return IPC::Message(block.data(), length);
}

// The number in the line that starts the refusals: the bytes queued then.
size_t QueuedBytesWhenRefusalsStarted() {
  std::string log;
  plat::sim::ReadFile(kLogPath, &log);
  const std::string start = "Channel send queue is full (";
  const size_t at = log.find(start);
  if (at == std::string::npos) return 0;
  return std::stoul(log.substr(at + start.size()));
}

TEST(ChannelQueueBound, TheShippedBoundIs256MiBAndRefusalStartsExactlyThere) {
  PopMgr::ResetChannelTimingsForTest();
  const PopMgr::ChannelTimings timings = PopMgr::CurrentChannelTimings();
  EXPECT_EQ(timings.sendTimeoutMs, 5000u);
  EXPECT_EQ(timings.lookIntervalMs, 200u);
  EXPECT_EQ(timings.drainLimitMs, 10000u);
  EXPECT_EQ(timings.queueLimitBytes, kShippedBound);

  plat::sim::ResetFileSystem();
  g_SmartLogger.SetLogFile(kLogPath);
  g_bLogOn.store(1);
  {
    Endpoint stub(false, u"abc");  // no popup manager: every frame stays queued
    // Eight frames leave less room than a ninth needs: each is 64 bytes short
    // of 32 MiB, and a frame's queue node costs less than that.
    constexpr size_t kBig = (size_t{32} << 20) - 64;
    std::vector<uint8_t> block(kBig);
    for (int i = 0; i < 8; ++i)
      ASSERT_EQ(stub.Channel().PostFrame(FrameOf(block, kBig)), 1) << "frame " << i;
    ASSERT_EQ(stub.Channel().PostFrame(FrameOf(block, kBig)), 0);

    // What each frame costs beyond its bytes, from the bytes queued.
    const size_t queued = QueuedBytesWhenRefusalsStarted();
    ASSERT_EQ(queued % 8, 0u) << queued;
    ASSERT_GT(queued / 8, kBig);
    const size_t node = queued / 8 - kBig;
    ASSERT_LT(queued + node + IPC::kMessageHeaderSize, kShippedBound);
    const size_t room = kShippedBound - queued - node;  // the last frame that fits

    EXPECT_EQ(stub.Channel().PostFrame(FrameOf(block, room + 1)), 0);
    EXPECT_EQ(stub.Channel().PostFrame(FrameOf(block, room)), 1);  // 256 MiB queued
    EXPECT_EQ(stub.Channel().PostFrame(FrameOf(block, IPC::kMessageHeaderSize)), 0);
  }
  g_bLogOn.store(0);
}

}  // namespace
