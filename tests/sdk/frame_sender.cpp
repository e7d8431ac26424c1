// Sends one frame to the popup manager as a stub would, whatever its message:
//   frame_sender STUB TYPE HEX [EVENTS]
// route 0, type TYPE, items STUB and the bytes HEX. With EVENTS, then is busy
// for a second (a sender of events waits that long for its first send) and
// waits (at most 10 s more) until that many event frames (route 1, type 4)
// arrived.
// Exits 0 when all went so, 1 when the frame was not delivered within 10 s,
// 3 when the events did not all arrive, 2 on bad arguments. For the peer's
// tests: frames no real stub sends.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "channel/channel.h"
#include "ipc/ipc_message.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "text/text.h"

namespace {

using namespace PopMgr;

// Counts event frames; ends the message loop at the expected count.
class Events : public IChannelListener {
 public:
  Events(int expected, uint32_t thread) : m_expected(expected), m_thread(thread) {}
  void OnChannelMessage(const IPC::Message& frame) override {
    if (frame.type() == IPC::MSG_TYPE_POPMGR_TO_CLIENT_EVENT && ++m_seen == m_expected)
      plat::PostQuitToThread(m_thread);
  }
  int GetRouteId() override { return IPC::ROUTING_CONFIG_CENTER_STUB; }
  bool All() const { return m_seen >= m_expected; }

 private:
  const int m_expected;
  const uint32_t m_thread;
  std::atomic<int> m_seen{0};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  const std::string hex = argv[3];
  char* end = nullptr;
  const unsigned long type = std::strtoul(argv[2], &end, 10);
  if (!argv[2][0] || *end || hex.size() % 2) return 2;
  const int expected = argc == 5 ? std::atoi(argv[4]) : 0;
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = HexDigitValue(static_cast<unsigned char>(hex[i]));
    const int lo = HexDigitValue(static_cast<unsigned char>(hex[i + 1]));
    if (hi < 0 || lo < 0) return 2;
    bytes += static_cast<char>(hi * 16 + lo);
  }
  std::u16string stub;
  for (const char* c = argv[1]; *c; ++c)
    stub += static_cast<char16_t>(static_cast<unsigned char>(*c));

  plat::EnsureMessageQueue();
  CChannel* channel = CChannel::Instance();
  if (!channel) return 1;
  Events events(expected, plat::CurrentThreadId());
  channel->AddListener(&events);
  channel->Init(false, stub);
  IPC::Message frame(IPC::ROUTING_CONFIG_CENTER, static_cast<uint32_t>(type), IPC::kFramePriority);
  if (!frame.AppendWideString(stub) || !frame.AppendString(bytes)) return 1;
  const bool sent = channel->PostFrame(frame) == 1 && channel->WaitUntilSent(10000);
  if (sent && expected > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint32_t self = plat::CurrentThreadId();
    std::atomic<bool> done{false};
    std::thread bound([&] {
      for (int i = 0; i < 1000 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      plat::PostQuitToThread(self);
    });
    plat::ThreadMessage message;
    while (!events.All() && plat::GetThreadMessage(&message) > 0)
      plat::DispatchThreadMessage(message);
    done = true;
    bound.join();
  }
  channel->Close();
  CChannel::DestroyInstance();
  if (!sent) return 1;
  return events.All() ? 0 : 3;
}
