/*
 * Turns the bytes of a popup-manager frame into a DecodedFrame. DecodeFrame takes the route, type
 * and flags from the header, then reads two payload items in order, the stub name and the encoded
 * message. The frame type picks a protobuf descriptor, ReadWire splits the encoding into raw
 * fields, and DecodeMessage sorts these into schema fields and unknown ones. Problems are reported
 * as error texts in the result, so a caller must look at error before relying on the values.
 */
#include "peer_wire.h"

#include "common/pb/popinteract.pb.h"
#include "ipc/ipc_message.h"

namespace PopMgr::peer {

namespace {

// False when the varint runs past the end or beyond ten bytes.
bool ReadVarint(std::string_view in, size_t* pos, uint64_t* out) {
  uint64_t value = 0;
  // Seven bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. On failure pos has
  // already moved, so callers keep the starting position for their error text.
  for (int shift = 0; shift < 64 && *pos < in.size(); shift += 7) {
    const unsigned char c = static_cast<unsigned char>(in[(*pos)++]);
    value |= static_cast<uint64_t>(c & 0x7F) << shift;
    if (!(c & 0x80)) {
      *out = value;
      return true;
    }
  }
  return false;
}

std::string At(const char* what, size_t pos) { return what + (" at byte " + std::to_string(pos)); }

// A type without a case here yields null, which DecodeMessage turns into nullopt. The descriptors
// belong to protobuf and must not be deleted.
const google::protobuf::Descriptor* MessageOf(uint32_t type) {
  switch (type) {
    case IPC::MSG_TYPE_REGISTER:
      return PopMgrPb::Register::descriptor();
    case IPC::MSG_TYPE_UNREGISTER:
      return PopMgrPb::UnRegister::descriptor();
    case IPC::MSG_TYPE_CLIENT_TO_POPMGR_EVENT:
      return PopMgrPb::ClientToPopMgrEvent::descriptor();
    case IPC::MSG_TYPE_POPMGR_TO_CLIENT_EVENT:
      return PopMgrPb::PopMgrToClientEvent::descriptor();
    case IPC::MSG_TYPE_HELLO:
      return PopMgrPb::HelloToPopMgr::descriptor();
    default:
      return nullptr;
  }
}

}  // namespace

std::string ReadWire(std::string_view in, std::vector<WireField>* out) {
  size_t pos = 0;
  while (pos < in.size()) {
    const size_t start = pos;
    uint64_t tag;
    if (!ReadVarint(in, &pos, &tag)) return At("truncated or overlong tag", start);
    // The tag holds the number above three bits of wire type: 0x0A is field 1, wire type 2. The
    // upper bound is protobuf's largest field number and keeps the cast to int lossless.
    if ((tag >> 3) == 0 || (tag >> 3) > 0x1FFFFFFF) return At("field number out of range", start);
    WireField f;
    f.number = static_cast<int>(tag >> 3);
    f.wireType = static_cast<int>(tag & 7);
    const size_t valueAt = pos;
    switch (f.wireType) {
      case 0:
        if (!ReadVarint(in, &pos, &f.value)) return At("truncated or overlong varint", valueAt);
        break;
      case 1:
      case 5: {
        const size_t n = f.wireType == 1 ? 8 : 4;
        if (in.size() - pos < n)
          return At(n == 8 ? "truncated fixed64" : "truncated fixed32", valueAt);
        // Fixed-width values are little-endian, whatever the host's byte order.
        for (size_t i = 0; i < n; ++i)
          f.value |= static_cast<uint64_t>(static_cast<unsigned char>(in[pos + i])) << (8 * i);
        pos += n;
        break;
      }
      case 2: {
        uint64_t n;
        if (!ReadVarint(in, &pos, &n)) return At("truncated or overlong length", valueAt);
        // Compared with the bytes left, since pos + n could wrap around for a huge length.
        if (n > in.size() - pos) return At("length beyond the end", valueAt);
        f.bytes = std::string(in.substr(pos, static_cast<size_t>(n)));
        pos += static_cast<size_t>(n);
        break;
      }
      default:
        // Groups are not used by this protocol; 6 and 7 are no wire type.
        return At(("wire type " + std::to_string(f.wireType)).c_str(), start);
    }
    // Reached only once the value is complete, so a failure leaves just whole fields in out.
    out->push_back(std::move(f));
  }
  return std::string();
}

// The pointer refers into fields and is valid only while that vector is unchanged.
const Field* DecodedMessage::Find(std::string_view name) const {
  for (const Field& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

std::optional<DecodedMessage> DecodeMessage(uint32_t type, std::string_view bytes) {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::Descriptor* descriptor = MessageOf(type);
  if (!descriptor) return std::nullopt;
  DecodedMessage d;
  d.kind = descriptor->name();
  std::vector<WireField> wire;
  d.error = ReadWire(bytes, &wire);
  if (!d.error.empty()) return d;
  // Every schema field gets an entry first, in descriptor order, so that index() below can address
  // it and absent fields keep their defaults.
  for (int i = 0; i < descriptor->field_count(); ++i) {
    Field field;
    field.name = descriptor->field(i)->name();
    field.text = descriptor->field(i)->type() == FieldDescriptor::TYPE_STRING;
    d.fields.push_back(std::move(field));
  }
  for (WireField& f : wire) {
    const FieldDescriptor* schema = descriptor->FindFieldByNumber(f.number);
    const bool text = schema && schema->type() == FieldDescriptor::TYPE_STRING;
    if (schema && (text ? f.wireType == 2 : f.wireType == 0)) {
      // The last occurrence wins, as the parser does.
      Field& field = d.fields[static_cast<size_t>(schema->index())];
      if (text)
        field.bytes = std::move(f.bytes);
      else if (schema->type() == FieldDescriptor::TYPE_UINT32)
        field.number = static_cast<uint32_t>(f.value);
      else
        field.number = static_cast<int32_t>(static_cast<uint32_t>(f.value));
      continue;
    }
    d.unknown.push_back(std::move(f));
  }
  return d;
}

DecodedFrame DecodeFrame(const IPC::Message& message) {
  DecodedFrame frame;
  if (!message.has_header()) {
    frame.error = "no frame header";
    return frame;
  }
  frame.route = message.routing_id();
  frame.type = message.type();
  frame.flags = message.flags();
  IPC::PayloadReader reader(message);
  if (!reader.NextWideString(&frame.stub))
    frame.error = "no stub name item";
  else if (!reader.NextString(&frame.bytes))
    frame.error = "no message item";
  // With a missing item, bytes is empty and decodes to a message of default values.
  frame.message = DecodeMessage(frame.type, frame.bytes);
  // An earlier payload error is kept; the message's own error remains in frame.message.
  if (frame.error.empty() && frame.message && !frame.message->error.empty())
    frame.error = frame.message->kind + ": " + frame.message->error;
  return frame;
}

DecodedFrame DecodeFrame(std::string_view frame) {
  return DecodeFrame(IPC::Message(frame.data(), frame.size()));
}

}  // namespace PopMgr::peer
