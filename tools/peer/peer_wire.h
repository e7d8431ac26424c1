// Frames of the popup-manager protocol read back into their parts: the
// header's route and type, the sender's stub name and the message, whose
// wire fields are read by hand so that malformed and unknown ones can be
// shown as they came. Portable: no window or code-page facility is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace IPC {
class Message;
}

namespace PopMgr::peer {

// One field as it came on the wire.
struct WireField {
  int number = 0;
  int wireType = 0;    // 0 varint, 1 fixed64, 2 length-delimited, 5 fixed32
  uint64_t value = 0;  // varint and fixed types
  std::string bytes;   // length-delimited
};

// The wire fields of a message in their order, without UTF-8 checks (the
// stub's texts are in the ANSI code page). Empty when the encoding is good,
// else what is wrong with it; `out` then holds the fields read before.
std::string ReadWire(std::string_view in, std::vector<WireField>* out);

// A field of the schema with its value: the last occurrence on the wire, or
// the default (empty, 0) when absent.
struct Field {
  std::string name;
  bool text = false;  // a string field, its 8-bit bytes in `bytes`
  std::string bytes;
  int64_t number = 0;
};

struct DecodedMessage {
  std::string kind;  // the message's name, e.g. "Register"
  // Empty when the message was read; else what is wrong with its encoding
  // (fields and unknown are then empty).
  std::string error;
  std::vector<Field> fields;  // every field of the schema, in its order
  // Fields the schema does not have, and fields of the wrong wire type.
  std::vector<WireField> unknown;
  // Null when the schema has no such field.
  const Field* Find(std::string_view name) const;
};

// The message a frame type carries; nullopt for types that carry none.
std::optional<DecodedMessage> DecodeMessage(uint32_t type, std::string_view bytes);

struct DecodedFrame {
  // Empty when the frame was read; else the first thing wrong with it: no
  // frame header, a missing payload item, or the message's error.
  std::string error;
  int32_t route = 0;
  uint32_t type = 0;
  uint32_t flags = 0;
  std::u16string stub;  // the first payload item
  std::string bytes;    // the second payload item: the message's encoding
  // For types that carry a message, whether or not it could be read.
  std::optional<DecodedMessage> message;
};

// A frame as it is sent: its 16-byte header and its payload. A missing
// payload item stays empty (and is named in error); the message is still
// decoded from what there is.
DecodedFrame DecodeFrame(std::string_view frame);
// The same for a frame at hand.
DecodedFrame DecodeFrame(const IPC::Message& frame);

}  // namespace PopMgr::peer
