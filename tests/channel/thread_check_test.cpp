// The channel's window goes on the thread that made it: Close elsewhere is
// caught in debug builds; a closed channel may be destroyed anywhere.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "channel/channel.h"
#include "ipc/ipc_message.h"

namespace {

TEST(ChannelThreadCheck, ClosedOnItsOwnThreadTheChannelMayGoOnAnother) {
  auto channel = std::make_unique<PopMgr::CChannel>();
  channel->Init(false, u"thread-check-own");
  EXPECT_EQ(channel->PostData(IPC::ROUTING_CONFIG_CENTER, IPC::MSG_TYPE_HELLO, nullptr, 0), 1);
  channel->Close();
  EXPECT_EQ(channel->PostData(IPC::ROUTING_CONFIG_CENTER, IPC::MSG_TYPE_HELLO, nullptr, 0), 0);
  std::thread([&] { channel.reset(); }).join();
}

#if !defined(NDEBUG) && GTEST_HAS_DEATH_TEST
TEST(ChannelThreadCheckDeathTest, CloseOffTheThreadThatBroughtItUpAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        PopMgr::CChannel channel;
        channel.Init(false, u"thread-check-foreign");
        std::thread([&] { channel.Close(); }).join();
      },
      "check failed: .*CalledOnValidThread");
}
#endif

}  // namespace
