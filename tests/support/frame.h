// Frames as the protocol builds them: a wide name (the stub's) and a byte string.
#pragma once

#include <cstdint>
#include <string>

#include "ipc/ipc_message.h"
#include "ipc/pickle.h"

namespace testsupport {

// One frame split into its items.
struct Frame {
  int32_t route = 0;
  uint32_t type = 0;
  std::u16string stub;
  std::string bytes;
};

inline Frame DecodeFrame(const IPC::Message& message) {
  Frame frame;
  frame.route = message.routing_id();
  frame.type = message.type();
  IPC::PayloadReader reader(message);
  // A missing item stays empty; the tests compare what arrived.
  (void)reader.NextWideString(&frame.stub);
  (void)reader.NextString(&frame.bytes);
  return frame;
}

// A frame of (route, type) with the stub name and, unless withBytes is false, the bytes.
inline IPC::Message MakeFrame(int32_t route, uint32_t type, const std::u16string& stub,
                              const std::string& bytes, bool withBytes = true) {
  IPC::Message frame(route, type, IPC::kFramePriority);
  // Appends fail only when the block cannot grow; the tests compare the bytes.
  (void)frame.AppendWideString(stub);
  if (withBytes) (void)frame.AppendString(bytes);
  return frame;
}

}  // namespace testsupport
