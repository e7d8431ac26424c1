// Sends one frame to the popup manager as a stub would, whatever its message:
//   frame_sender STUB TYPE HEX     route 0, type TYPE, items STUB and the bytes HEX
// Exits 0 once the frame was delivered, 1 when it was not within 10 s, 2 on
// bad arguments. For the peer's tests: frames no real stub sends.
#include <cstdlib>
#include <string>

#include "channel/channel.h"
#include "ipc/ipc_message.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "text/text.h"

int main(int argc, char** argv) {
  using namespace PopMgr;
  if (argc != 4) return 2;
  const std::string hex = argv[3];
  char* end = nullptr;
  const unsigned long type = std::strtoul(argv[2], &end, 10);
  if (!argv[2][0] || *end || hex.size() % 2) return 2;
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = HexDigitValue(static_cast<unsigned char>(hex[i]));
    const int lo = HexDigitValue(static_cast<unsigned char>(hex[i + 1]));
    if (hi < 0 || lo < 0) return 2;
    bytes += static_cast<char>(hi * 16 + lo);
  }
  std::u16string stub;
  for (const char* c = argv[1]; *c; ++c) stub += static_cast<char16_t>(static_cast<unsigned char>(*c));

  plat::EnsureMessageQueue();
  CChannel* channel = CChannel::Instance();
  if (!channel) return 1;
  channel->Init(false, stub);
  IPC::Message frame(IPC::ROUTING_CONFIG_CENTER, static_cast<uint32_t>(type),
                     IPC::kFramePriority);
  if (!frame.AppendWideString(stub) || !frame.AppendString(bytes)) return 1;
  const bool sent = channel->PostFrame(frame) == 1 && channel->WaitUntilSent(10000);
  channel->Close();
  CChannel::DestroyInstance();
  return sent ? 0 : 1;
}
