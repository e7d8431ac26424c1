// IPC::Message: a Pickle with a 16-byte header (payload_length, route, type,
// flags). Frames of the popup-manager protocol are built and read with it.
#pragma once

#include <cstdint>

#include "ipc/pickle.h"

namespace IPC {

// Routes: where a frame is delivered.
enum Route : int32_t {
  ROUTING_CONFIG_CENTER = 0,       // stub to the popup manager's window
  ROUTING_CONFIG_CENTER_STUB = 1,  // popup manager to a stub window
};

// Frame types and the message each carries.
enum MessageType : uint32_t {
  MSG_TYPE_NONE = 0,                    // never sent
  MSG_TYPE_REGISTER = 1,                // Register
  MSG_TYPE_UNREGISTER = 2,              // UnRegister
  MSG_TYPE_CLIENT_TO_POPMGR_EVENT = 3,  // ClientToPopMgrEvent
  MSG_TYPE_POPMGR_TO_CLIENT_EVENT = 4,  // PopMgrToClientEvent
  MSG_TYPE_HELLO = 5,                   // HelloToPopMgr
};

constexpr uint32_t kFramePriority = 2;
constexpr int kMessageHeaderSize = 16;
constexpr uint32_t kReferenceModulus = 16384;

class Message : public Pickle {
 public:
  Message();
  Message(int32_t route, uint32_t type, uint32_t priority);
  Message(const void* data, size_t length);
  Message(const Message& other) = default;
  Message& operator=(const Message& other) = default;
  ~Message() override;

  // A view whose header is shorter than 16 bytes is no frame.
  bool has_header() const { return header_size() >= kMessageHeaderSize && data(); }
  int32_t routing_id() const;
  uint32_t type() const;
  uint32_t flags() const;
  uint32_t priority() const { return flags() & 0xFFu; }
  uint32_t reference_number() const { return (flags() >> 8) & 0x3FFFu; }

  // Next value of the process-wide reference counter, modulo 16384.
  static uint32_t NextReferenceNumber();

 private:
  uint32_t HeaderField(int index) const;
};

}  // namespace IPC
