// The channel's window goes on the thread that made it: Close elsewhere is
// caught in debug builds; a closed channel may be destroyed anywhere.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "channel/channel.h"
#include "ipc/ipc_message.h"
#include "support/wait.h"

namespace {

TEST(ChannelThreadCheck, ClosedOnItsOwnThreadTheChannelMayGoOnAnother) {
  auto channel = std::make_unique<PopMgr::CChannel>();
  channel->Init(false, u"thread-check-own");
  EXPECT_EQ(channel->PostData(IPC::ROUTING_CONFIG_CENTER, IPC::MSG_TYPE_HELLO, nullptr, 0), 1);
  channel->Close();
  EXPECT_EQ(channel->PostData(IPC::ROUTING_CONFIG_CENTER, IPC::MSG_TYPE_HELLO, nullptr, 0), 0);
  std::thread other([&] { channel.reset(); });
  testsupport::Join(other, "the channel's destruction on another thread");
}

#if !defined(NDEBUG) && GTEST_HAS_DEATH_TEST
TEST(ChannelThreadCheckDeathTest, CloseOffTheThreadThatBroughtItUpAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        PopMgr::CChannel channel;
        channel.Init(false, u"thread-check-foreign");
        std::thread other([&] { channel.Close(); });
        testsupport::Join(other, "Close on another thread");
      },
      "check failed: .*CalledOnValidThread");
}
#endif

}  // namespace
