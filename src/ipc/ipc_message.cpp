/*
 * Fills and reads the header words in front of a pickle's payload: word 0 stays with Pickle as the
 * payload length, and words 1 to 3 are written once, when a frame is built.
 */
#include "ipc/ipc_message.h"

#include <atomic>
#include <cstring>

#include "platform/thread.h"

namespace IPC {
namespace {

std::atomic<uint32_t> g_referenceCounter{0};

void WriteField(uint8_t* header, int index, uint32_t value) {
  std::memcpy(header + index * 4, &value, 4);
}

}  // namespace

uint32_t Message::NextReferenceNumber() {
  return (g_referenceCounter.fetch_add(1, std::memory_order_relaxed) + 1) % kReferenceModulus;
}

Message::Message() : Message(ROUTING_CONFIG_CENTER, MSG_TYPE_NONE, 0) {}

Message::Message(int32_t route, uint32_t type, uint32_t priority) : Pickle(kMessageHeaderSize) {
  uint8_t* header = mutable_header();
  if (!header) return;
  // Process id modulo 1024 in the top 10 bits, reference number in the next 14, priority in the
  // low 8: process 1025, reference 1, priority 2 give 0x00400102.
  uint32_t flags = ((PopMgr::plat::CurrentProcessId() % 1024u) << 22) |
                   (NextReferenceNumber() << 8) | (priority & 0xFFu);
  WriteField(header, 1, static_cast<uint32_t>(route));
  WriteField(header, 2, type);
  WriteField(header, 3, flags);
}

Message::Message(const void* data, size_t length) : Pickle(data, length) {}

Message::~Message() = default;

// Without a header each field reads 0, which is also a real route, so check has_header first.
uint32_t Message::HeaderField(int index) const {
  if (!has_header()) return 0;
  uint32_t value;
  std::memcpy(&value, data() + index * 4, 4);
  return value;
}

int32_t Message::routing_id() const { return static_cast<int32_t>(HeaderField(1)); }
uint32_t Message::type() const { return HeaderField(2); }
uint32_t Message::flags() const { return HeaderField(3); }

}  // namespace IPC
