// The frame examples of PROTOCOL.md: each is built with the library's own
// encoder from the fields it declares and compared byte for byte, the stub's
// own frames also through the client registry's host calls, and its bytes
// are read back by every decoder of kDecoders and compared field by field.
// An example is a declaration line followed by a ```hex block:
//
//   `frame route=R type=T flags=0xF stub=S message NAME field=value ...`
//
// A value is a bare word or a double-quoted text with \" and \\ escapes.
// Hex lines hold two-digit bytes; a '|' starts a comment.
//
// Its reading examples (cut and bad items) declare what every decoder makes
// of the two items, each `missing` or its content (the message in hex):
//
//   `reads stub=TEXT message=HEX`
//
// and its table of limits gives the largest frame a receiver takes, which
// every decoder takes and one byte more it refuses.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "channel/channel_timings.h"
#include "channel/send_queue.h"
#include "common/pb/popinteract.pb.h"
#include "ipc/ipc_message.h"
#include "ipc/pickle.h"
#include "ipc/transport.h"
#include "peer_wire.h"
#include "platform/thread.h"
#include "registry/client_mgr.h"
#include "support/test_client.h"
#include "text/text.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using PopMgr::HexBytes;

// One example as the document declares it.
struct Example {
  int line = 0;       // of its declaration, or of its hex block when it has none
  std::string error;  // what is wrong with its text; empty when it is good
  int32_t route = 0;
  uint32_t type = 0;
  uint32_t flags = 0;
  std::u16string stub;
  std::string message;  // the message's name in the schema
  std::map<std::string, std::string> fields;
  std::string bytes;
  // A `reads` example: the items as a receiver reads them, none when missing.
  bool reading = false;
  std::optional<std::u16string> stubRead;
  std::optional<std::string> messageRead;
};

// The two items of a frame as a decoder reads them; none when missing.
struct ReadItems {
  bool frame = false;  // the block is a frame at all
  std::optional<std::u16string> stub;
  std::optional<std::string> message;
};

// The parts of a frame as a decoder reads them. Message fields: every field
// of the schema's message, by name, as text (defaults included: "" and "0").
struct DecodedFrame {
  std::string error;  // empty when the frame was read
  int32_t route = 0;
  uint32_t type = 0;
  uint32_t flags = 0;
  std::u16string stub;
  std::string message;
  std::map<std::string, std::string> fields;
};

// Null when the schema has no message of that name.
const Descriptor* MessageNamed(const std::string& name) {
  const Descriptor* const schema[] = {
      PopMgrPb::Register::descriptor(),      PopMgrPb::UnRegister::descriptor(),
      PopMgrPb::ShowAction::descriptor(),    PopMgrPb::ClientToPopMgrEvent::descriptor(),
      PopMgrPb::HelloToPopMgr::descriptor(), PopMgrPb::PopMgrToClientEvent::descriptor(),
  };
  for (const Descriptor* d : schema)
    if (d->name() == name) return d;
  return nullptr;
}

// The message each frame type carries.
const char* MessageOfType(uint32_t type) {
  switch (type) {
    case IPC::MSG_TYPE_REGISTER:
      return "Register";
    case IPC::MSG_TYPE_UNREGISTER:
      return "UnRegister";
    case IPC::MSG_TYPE_CLIENT_TO_POPMGR_EVENT:
      return "ClientToPopMgrEvent";
    case IPC::MSG_TYPE_POPMGR_TO_CLIENT_EVENT:
      return "PopMgrToClientEvent";
    case IPC::MSG_TYPE_HELLO:
      return "HelloToPopMgr";
    default:
      return nullptr;
  }
}

// ---- Reading the document --------------------------------------------------

bool IsAscii(const std::string& text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}
std::u16string Widen(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

bool ParseNumber(const std::string& text, int base, int64_t* out) {
  if (text.empty()) return false;
  size_t used = 0;
  try {
    *out = std::stoll(text, &used, base);
  } catch (...) {
    return false;
  }
  return used == text.size();
}

// Words of a declaration; false for an unterminated quote.
bool SplitWords(const std::string& text, std::vector<std::string>* words) {
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    std::string word;
    bool quoted = false;
    while (i < text.size() && (quoted || text[i] != ' ')) {
      const char c = text[i++];
      if (c == '"') {
        quoted = !quoted;
      } else if (quoted && c == '\\' && i < text.size()) {
        word += text[i++];
      } else {
        word += c;
      }
    }
    if (quoted) return false;
    words->push_back(word);
  }
  return true;
}

// Fills the example from its declaration (the text between "frame " and the
// closing backquote); sets error when something is missing or unknown.
void ParseDeclaration(const std::string& text, Example* e) {
  std::vector<std::string> words;
  if (!SplitWords(text, &words)) {
    e->error = "unterminated quote";
    return;
  }
  std::set<std::string> header;
  size_t i = 0;
  for (; i < words.size() && words[i] != "message"; ++i) {
    const size_t eq = words[i].find('=');
    const std::string key = words[i].substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : words[i].substr(eq + 1);
    int64_t n = 0;
    if (!header.insert(key).second) {
      e->error = "'" + key + "' declared twice";
    } else if (key == "route" && ParseNumber(value, 10, &n)) {
      e->route = static_cast<int32_t>(n);
    } else if (key == "type" && ParseNumber(value, 10, &n)) {
      e->type = static_cast<uint32_t>(n);
    } else if (key == "flags" && value.rfind("0x", 0) == 0 &&
               ParseNumber(value.substr(2), 16, &n)) {
      e->flags = static_cast<uint32_t>(n);
    } else if (key == "stub" && eq != std::string::npos && IsAscii(value)) {
      e->stub = Widen(value);
    } else {
      e->error = "bad header word '" + words[i] + "'";
    }
    if (!e->error.empty()) return;
  }
  if (header != std::set<std::string>{"route", "type", "flags", "stub"}) {
    e->error = "the header needs route, type, flags and stub";
    return;
  }
  if (i + 1 >= words.size()) {
    e->error = "no message named";
    return;
  }
  e->message = words[i + 1];
  for (i += 2; i < words.size(); ++i) {
    const size_t eq = words[i].find('=');
    if (eq == std::string::npos || eq == 0 ||
        !e->fields.emplace(words[i].substr(0, eq), words[i].substr(eq + 1)).second) {
      e->error = "bad message field '" + words[i] + "'";
      return;
    }
  }
  if (e->fields.empty()) e->error = "no message fields declared";
}

// Appends the bytes of a run of hex digits; false for an odd count or a
// character that is no hex digit.
bool DecodeHex(const std::string& digits, std::string* out) {
  if (digits.size() % 2 != 0) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    if (!PopMgr::IsHexDigit(digits[i]) || !PopMgr::IsHexDigit(digits[i + 1])) return false;
    out->push_back(static_cast<char>(PopMgr::HexDigitValue(digits[i]) * 16 +
                                     PopMgr::HexDigitValue(digits[i + 1])));
  }
  return true;
}

// The bytes of one hex line; false for anything but two-digit bytes.
bool ParseHexLine(std::string line, std::string* out) {
  line = line.substr(0, line.find('|'));
  std::istringstream words(line);
  for (std::string w; words >> w;) {
    if (w.size() != 2 || !DecodeHex(w, out)) return false;
  }
  return true;
}

// Fills a reading example from its declaration (the text between "reads "
// and the closing backquote): stub=TEXT|missing message=HEX|missing.
void ParseReading(const std::string& text, Example* e) {
  e->reading = true;
  std::vector<std::string> words;
  if (!SplitWords(text, &words) || words.size() != 2 || words[0].rfind("stub=", 0) != 0 ||
      words[1].rfind("message=", 0) != 0) {
    e->error = "a reading declares stub=... message=...";
    return;
  }
  const std::string stub = words[0].substr(5), message = words[1].substr(8);
  if (stub != "missing") {
    if (!IsAscii(stub)) {
      e->error = "the stub name is not ASCII";
      return;
    }
    e->stubRead = Widen(stub);
  }
  if (message != "missing") {
    std::string bytes;
    if (!DecodeHex(message, &bytes)) {
      e->error = "the message is not hex";
      return;
    }
    e->messageRead = bytes;
  }
}

std::vector<Example> ReadExamples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<Example> examples;
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return examples;
  }
  std::string line, declaration;
  bool reading = false;
  int number = 0, declarationLine = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (const char* word : {"`frame ", "`reads "}) {
      if (line.rfind(word, 0) == 0 && line.size() > 8 && line.back() == '`') {
        declaration = line.substr(7, line.size() - 8);
        declarationLine = number;
        reading = word[1] == 'r';
      }
    }
    if (declarationLine == number) continue;
    if (line != "```hex") {
      // Only blank lines may stand between a declaration and its block.
      if (!line.empty()) declaration.clear();
      continue;
    }
    Example e;
    e.line = declaration.empty() ? number : declarationLine;
    if (declaration.empty())
      e.error = "a hex block without a declaration line";
    else if (reading)
      ParseReading(declaration, &e);
    else
      ParseDeclaration(declaration, &e);
    declaration.clear();
    bool closed = false;
    while (std::getline(in, line)) {
      ++number;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == "```") {
        closed = true;
        break;
      }
      if (!ParseHexLine(line, &e.bytes) && e.error.empty())
        e.error = "line " + std::to_string(number) + " is not hex";
    }
    if (!closed && e.error.empty()) e.error = "unclosed hex block";
    examples.push_back(e);
  }
  return examples;
}

const std::vector<Example>& Examples() {
  static const std::vector<Example> examples = ReadExamples(POPMGR_PROTOCOL_DOC);
  return examples;
}

// The frame examples, or the reading examples, in the document's order.
std::vector<Example> ExamplesOfKind(bool reading) {
  std::vector<Example> chosen;
  for (const Example& e : Examples())
    if (e.reading == reading) chosen.push_back(e);
  return chosen;
}
const std::vector<Example>& FrameExamples() {
  static const std::vector<Example> examples = ExamplesOfKind(false);
  return examples;
}
const std::vector<Example>& ReadingExamples() {
  static const std::vector<Example> examples = ExamplesOfKind(true);
  return examples;
}

// The number of the first line of the document that matches `pattern`
// (whose first group is the number), or none.
std::optional<uint64_t> DocumentNumber(const std::string& pattern) {
  std::ifstream in(POPMGR_PROTOCOL_DOC, std::ios::binary);
  const std::regex re(pattern);
  std::smatch m;
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, m, re)) return std::stoull(m[1].str());
  return std::nullopt;
}

std::string Where(const Example& e) {
  return std::string(POPMGR_PROTOCOL_DOC) + ":" + std::to_string(e.line);
}

// ---- The library's encoder --------------------------------------------------

std::string FrameBytes(const IPC::Message& frame) {
  return std::string(reinterpret_cast<const char*>(frame.data()), frame.size());
}

// Steps the process-wide counter so that the next frame built carries the
// reference number the example declares.
void StepReferenceNumberTo(const Example& e) {
  const uint32_t reference = (e.flags >> 8) & 0x3FFFu;
  const uint32_t before = (reference + IPC::kReferenceModulus - 1) % IPC::kReferenceModulus;
  while (IPC::Message::NextReferenceNumber() != before) {
  }
}

// A frame built here carries this process's id in its flags: checked, then
// replaced by the example's.
std::string WithExampleProcess(const Example& e, std::string bytes, std::string* error) {
  if (bytes.size() < 16) {
    *error = "the frame has no header";
    return std::string();
  }
  uint32_t flags;
  std::memcpy(&flags, &bytes[12], 4);
  if (flags >> 22 != PopMgr::plat::CurrentProcessId() % 1024u) {
    *error = "the flags do not carry this process's id";
    return std::string();
  }
  flags = (flags & 0x3FFFFFu) | (e.flags & ~0x3FFFFFu);
  std::memcpy(&bytes[12], &flags, 4);
  return bytes;
}

// The frame as the library builds it: the message set field by field, the
// frame with the library's priority, the stub name and the message's bytes.
std::string Encode(const Example& e, std::string* error) {
  const Descriptor* descriptor = MessageNamed(e.message);
  if (!descriptor) {
    *error = "the schema has no message " + e.message;
    return std::string();
  }
  google::protobuf::MessageFactory* factory = google::protobuf::MessageFactory::generated_factory();
  std::unique_ptr<google::protobuf::Message> message(factory->GetPrototype(descriptor)->New());
  const google::protobuf::Reflection* reflection = message->GetReflection();
  for (const auto& [name, value] : e.fields) {
    const FieldDescriptor* field = descriptor->FindFieldByName(name);
    int64_t n = 0;
    if (!field) {
      *error = e.message + " has no field " + name;
      return std::string();
    }
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      reflection->SetString(message.get(), field, value);
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_INT32 && ParseNumber(value, 10, &n)) {
      reflection->SetInt32(message.get(), field, static_cast<int32_t>(n));
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_UINT32 && ParseNumber(value, 10, &n)) {
      reflection->SetUInt32(message.get(), field, static_cast<uint32_t>(n));
    } else {
      *error = "bad value of " + name + ": " + value;
      return std::string();
    }
  }
  std::string messageBytes;
  if (!message->SerializeToString(&messageBytes)) {
    *error = "the message does not serialise";
    return std::string();
  }

  StepReferenceNumberTo(e);
  IPC::Message frame(e.route, e.type, IPC::kFramePriority);
  if (!frame.AppendWideString(e.stub) || !frame.AppendString(messageBytes)) {
    *error = "the frame could not grow";
    return std::string();
  }
  return WithExampleProcess(e, FrameBytes(frame), error);
}

// ---- The stub's own frames, from the host's calls ---------------------------

// Keeps the bytes of the last frame the registry posts.
class CapturingChannel : public PopMgr::IPopMgrChannel {
 public:
  void Init(bool, const std::u16string&) override {}
  void AddListener(PopMgr::IChannelListener*) override {}
  void RemoveListener(PopMgr::IChannelListener*) override {}
  int PostFrame(const IPC::Message& frame) override {
    last = FrameBytes(frame);
    return 1;
  }
  int PostData(int, uint32_t, const void*, int) override { return 0; }
  void Close() override {}

  std::string last;
};

// The frame the stub posts for the host call that makes the example's
// message, on a client registered with the example's fields: RegisterClient
// itself, then DelClient, PostEvent or SendHello.
std::string SentByStub(const Example& e, std::string* error) {
  for (const auto& [name, value] : e.fields) {
    if (!IsAscii(value)) {
      *error = name + " is not ASCII";  // its bytes would depend on the code page
      return std::string();
    }
  }
  auto text = [&](const char* name) {
    auto it = e.fields.find(name);
    return it == e.fields.end() ? std::u16string() : Widen(it->second);
  };
  auto number = [&](const char* name) {
    auto it = e.fields.find(name);
    int64_t n = 0;
    return it != e.fields.end() && ParseNumber(it->second, 10, &n) ? n : 0;
  };
  auto host = [](const std::u16string& t) {
    return reinterpret_cast<const PopMgrWChar*>(t.c_str());
  };

  CapturingChannel channel;
  PopMgr::CClientMgr registry(&channel);
  registry.SetStubName(e.stub.c_str());
  testsupport::TestClient client(text("id"), text("agestage"));
  const std::u16string group = text("groupid"), exe = text("exe"), cmd = text("cmd");
  if (e.type == IPC::MSG_TYPE_REGISTER) StepReferenceNumberTo(e);
  if (!registry.RegisterClient(&client, host(group), static_cast<int>(number("priority")),
                               static_cast<uint32_t>(number("intervaltime")), host(exe), host(cmd),
                               static_cast<int>(number("lowlevel")))) {
    *error = "RegisterClient failed";
    return std::string();
  }
  if (e.type != IPC::MSG_TYPE_REGISTER) {
    channel.last.clear();
    StepReferenceNumberTo(e);
    int posted = 1;
    switch (e.type) {
      case IPC::MSG_TYPE_UNREGISTER:
        registry.DelClient(&client);
        break;
      case IPC::MSG_TYPE_CLIENT_TO_POPMGR_EVENT:
        // The host's unsigned long event, whose bits the int32 field carries.
        posted = registry.PostEvent(
            &client, static_cast<unsigned long>(static_cast<uint32_t>(number("type"))));
        break;
      case IPC::MSG_TYPE_HELLO:
        posted = registry.SendHello(&client);
        break;
      default:
        *error = "the stub sends no frame of type " + std::to_string(e.type);
        return std::string();
    }
    if (!posted || channel.last.empty()) {
      *error = "the host call posted nothing";
      return std::string();
    }
  }
  return WithExampleProcess(e, channel.last, error);
}

// ---- Decoders ---------------------------------------------------------------

// The message's fields as text, or an error.
std::string MessageFields(const std::string& name, const std::string& bytes,
                          std::map<std::string, std::string>* fields) {
  const Descriptor* descriptor = MessageNamed(name);
  if (!descriptor) return "the schema has no message " + name;
  std::unique_ptr<google::protobuf::Message> message(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
  if (!message->ParseFromString(bytes)) return "the message does not parse";
  const google::protobuf::Reflection* reflection = message->GetReflection();
  if (reflection->GetUnknownFields(*message).field_count() != 0)
    return "the message holds fields the schema does not have";
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    std::string& text = (*fields)[field->name()];
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING)
      text = reflection->GetString(*message, field);
    else if (field->cpp_type() == FieldDescriptor::CPPTYPE_INT32)
      text = std::to_string(reflection->GetInt32(*message, field));
    else
      text = std::to_string(reflection->GetUInt32(*message, field));
  }
  return std::string();
}

// The WM_COPYDATA block that carries `bytes` as a frame.
PopMgr::plat::CopyData BlockOf(std::string_view bytes) {
  return {IPC::kFrameMarker, bytes.data(), static_cast<uint32_t>(bytes.size())};
}

// What the stub's receive path does with a block: a view over it, the frame
// check of the WM_COPYDATA mapping, the two payload items, the message.
DecodedFrame DecodeWithLibrary(std::string_view bytes) {
  DecodedFrame out;
  const IPC::Message view(bytes.data(), bytes.size());
  if (!IPC::IsFrameBlock(BlockOf(bytes), view)) {
    out.error = "not a frame";
    return out;
  }
  out.route = view.routing_id();
  out.type = view.type();
  out.flags = view.flags();
  IPC::PayloadReader reader(view);
  std::string messageBytes;
  if (!reader.NextWideString(&out.stub) || !reader.NextString(&messageBytes)) {
    out.error = "a payload item is missing";
    return out;
  }
  // The stub reads no further; an example ends with its message.
  if (reader.remaining() != 0) {
    out.error = "payload bytes after the message";
    return out;
  }
  const char* name = MessageOfType(out.type);
  if (!name) {
    out.error = "type " + std::to_string(out.type) + " carries no message";
    return out;
  }
  out.message = name;
  out.error = MessageFields(out.message, messageBytes, &out.fields);
  return out;
}

// What the reference popup manager reads: its own wire decoder, whose
// fields carry their bytes or number; fields the schema lacks are an error.
DecodedFrame DecodeWithPeer(std::string_view bytes) {
  const PopMgr::peer::DecodedFrame peer = PopMgr::peer::DecodeFrame(bytes);
  DecodedFrame out;
  out.error = peer.error;
  out.route = peer.route;
  out.type = peer.type;
  out.flags = peer.flags;
  out.stub = peer.stub;
  if (!peer.message) {
    if (out.error.empty()) out.error = "type " + std::to_string(out.type) + " carries no message";
    return out;
  }
  out.message = peer.message->kind;
  if (!peer.message->unknown.empty() && out.error.empty())
    out.error = "the message holds fields the schema does not have";
  for (const PopMgr::peer::Field& f : peer.message->fields)
    out.fields[f.name] = f.text ? f.bytes : std::to_string(f.number);
  return out;
}

// The items as the stub's receive path reads them: both asked for, so the
// reader itself decides what follows a missing item.
ReadItems ItemsWithLibrary(std::string_view bytes) {
  ReadItems out;
  const IPC::Message view(bytes.data(), bytes.size());
  out.frame = IPC::IsFrameBlock(BlockOf(bytes), view);
  if (!out.frame) return out;
  IPC::PayloadReader reader(view);
  std::u16string stub;
  std::string message;
  if (reader.NextWideString(&stub)) out.stub = stub;
  if (reader.NextString(&message)) out.message = message;
  return out;
}

// The items as the reference popup manager reads them: its error names the
// first missing one.
ReadItems ItemsWithPeer(std::string_view bytes) {
  const PopMgr::peer::DecodedFrame peer = PopMgr::peer::DecodeFrame(bytes);
  ReadItems out;
  out.frame = peer.error != "no frame header";
  if (!out.frame) return out;
  const bool noStub = peer.error == "no stub name item";
  if (!noStub) out.stub = peer.stub;
  if (!noStub && peer.error != "no message item") out.message = peer.bytes;
  return out;
}

// Every decoder that must read the document's examples as declared.
struct NamedDecoder {
  const char* name;
  DecodedFrame (*decode)(std::string_view bytes);
  ReadItems (*items)(std::string_view bytes);
};
const NamedDecoder kDecoders[] = {
    {"library receive path", DecodeWithLibrary, ItemsWithLibrary},
    {"reference popup manager", DecodeWithPeer, ItemsWithPeer},
};

std::string Shown(const std::optional<std::u16string>& text) {
  return text ? "\"" + PopMgr::Utf16ToUtf8(*text) + "\"" : "missing";
}
std::string Shown(const std::optional<std::string>& bytes) {
  return bytes ? HexBytes(*bytes) : "missing";
}

// The fields an example declares, with the schema's defaults for the rest.
std::map<std::string, std::string> ExpectedFields(const Example& e) {
  std::map<std::string, std::string> fields;
  const Descriptor* descriptor = MessageNamed(e.message);
  if (!descriptor) return e.fields;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    fields[field->name()] = field->cpp_type() == FieldDescriptor::CPPTYPE_STRING ? "" : "0";
  }
  for (const auto& [name, value] : e.fields) fields[name] = value;
  return fields;
}

// ---- Tests ------------------------------------------------------------------

TEST(ProtocolDoc, ExamplesAreWellFormedAndCoverEveryFrameType) {
  for (const Example& e : Examples()) EXPECT_EQ(e.error, "") << Where(e);
  const std::vector<Example>& examples = FrameExamples();
  ASSERT_FALSE(examples.empty()) << POPMGR_PROTOCOL_DOC << " holds no frame examples";
  std::set<uint32_t> types;
  for (const Example& e : examples) {
    if (!e.error.empty()) continue;
    types.insert(e.type);
    const char* name = MessageOfType(e.type);
    EXPECT_EQ(name ? name : "(none)", e.message) << Where(e) << ": the message of type " << e.type;
    EXPECT_EQ(e.route, e.type == IPC::MSG_TYPE_POPMGR_TO_CLIENT_EVENT
                           ? IPC::ROUTING_CONFIG_CENTER_STUB
                           : IPC::ROUTING_CONFIG_CENTER)
        << Where(e) << ": the route of type " << e.type;
  }
  EXPECT_EQ(types, (std::set<uint32_t>{1, 2, 3, 4, 5}));
}

TEST(ProtocolDoc, EncoderBuildsEveryExample) {
  ASSERT_FALSE(FrameExamples().empty());
  for (const Example& e : FrameExamples()) {
    if (!e.error.empty()) {
      ADD_FAILURE() << Where(e) << ": " << e.error;
      continue;
    }
    std::string error;
    const std::string built = Encode(e, &error);
    EXPECT_EQ(error, "") << Where(e);
    EXPECT_EQ(HexBytes(built), HexBytes(e.bytes)) << Where(e) << ": built (first) and documented";
  }
}

TEST(ProtocolDoc, StubSendsItsExamplesForTheHostCalls) {
  int checked = 0;
  for (const Example& e : FrameExamples()) {
    if (!e.error.empty() || e.route != IPC::ROUTING_CONFIG_CENTER) continue;
    std::string error;
    const std::string sent = SentByStub(e, &error);
    EXPECT_EQ(error, "") << Where(e);
    EXPECT_EQ(HexBytes(sent), HexBytes(e.bytes)) << Where(e) << ": sent (first) and documented";
    ++checked;
  }
  EXPECT_GT(checked, 0) << "no example of a frame the stub sends";
}

TEST(ProtocolDoc, DecodersReadEveryExample) {
  ASSERT_FALSE(FrameExamples().empty());
  for (const NamedDecoder& decoder : kDecoders) {
    for (const Example& e : FrameExamples()) {
      if (!e.error.empty()) {
        ADD_FAILURE() << Where(e) << ": " << e.error;
        continue;
      }
      SCOPED_TRACE(std::string(decoder.name) + ", " + Where(e));
      const DecodedFrame d = decoder.decode(e.bytes);
      EXPECT_EQ(d.error, "");
      EXPECT_EQ(d.route, e.route);
      EXPECT_EQ(d.type, e.type);
      EXPECT_EQ(d.flags, e.flags);
      EXPECT_EQ(PopMgr::Utf16ToUtf8(d.stub), PopMgr::Utf16ToUtf8(e.stub));
      EXPECT_EQ(d.message, e.message);
      EXPECT_EQ(d.fields, ExpectedFields(e));
    }
  }
}

// The item rules (signed little-endian counts, nothing read after a missing
// item) as the document's reading examples show them.
TEST(ProtocolDoc, DecodersReadCutAndBadItemsAsDocumented) {
  ASSERT_FALSE(ReadingExamples().empty()) << POPMGR_PROTOCOL_DOC << " holds no reading examples";
  for (const NamedDecoder& decoder : kDecoders) {
    for (const Example& e : ReadingExamples()) {
      if (!e.error.empty()) continue;  // reported by the well-formed test
      SCOPED_TRACE(std::string(decoder.name) + ", " + Where(e));
      const ReadItems read = decoder.items(e.bytes);
      ASSERT_TRUE(read.frame);
      EXPECT_EQ(Shown(read.stub), Shown(e.stubRead)) << "the stub name";
      EXPECT_EQ(Shown(read.message), Shown(e.messageRead)) << "the message";
    }
  }
}

// A block of the documented size is a frame to every decoder, one byte more is
// none. Only the first 24 bytes exist: a decoder that read past its two
// (empty) items would read outside the buffer.
TEST(ProtocolDoc, DecodersTakeTheDocumentedLargestFrame) {
  const std::optional<uint64_t> largest =
      DocumentNumber(R"(^\| largest frame a receiver takes \(`cbData`\) \| ([0-9]+) bytes)");
  ASSERT_TRUE(largest) << POPMGR_PROTOCOL_DOC << " gives no largest frame a receiver takes";
  for (const NamedDecoder& decoder : kDecoders) {
    for (const uint64_t size : {*largest, *largest + 1}) {
      SCOPED_TRACE(std::string(decoder.name) + ", " + std::to_string(size) + " bytes");
      ASSERT_LE(size, SIZE_MAX);
      IPC::Message head(IPC::ROUTING_CONFIG_CENTER_STUB, IPC::MSG_TYPE_POPMGR_TO_CLIENT_EVENT,
                        IPC::kFramePriority);
      ASSERT_TRUE(head.AppendWideString(u"") && head.AppendString(""));
      std::string block = FrameBytes(head);
      ASSERT_EQ(block.size(), 24u);
      const uint32_t payload = static_cast<uint32_t>(size - 16);
      std::memcpy(&block[0], &payload, 4);
      const ReadItems read = decoder.items(std::string_view(block.data(), size));
      EXPECT_EQ(read.frame, size == *largest);
      if (read.frame) {
        EXPECT_EQ(Shown(read.stub), "\"\"");
        EXPECT_EQ(Shown(read.message), "");
      }
    }
  }
}

// The library's own frames stay within the send queue's bound, which counts
// each frame's bookkeeping too: the document's figure for this build fills an
// empty queue exactly.
TEST(ProtocolDoc, LargestSentFrameFillsTheSendQueue) {
  const char* pattern = sizeof(void*) == 4
                            ? R"(^\| largest frame the library sends.*: ([0-9]+) and [0-9]+ bytes)"
                            : R"(^\| largest frame the library sends.*: [0-9]+ and ([0-9]+) bytes)";
  const std::optional<uint64_t> largest = DocumentNumber(pattern);
  ASSERT_TRUE(largest) << POPMGR_PROTOCOL_DOC << " gives no largest frame the library sends";
  EXPECT_EQ(PopMgr::CSendQueue::Cost(static_cast<size_t>(*largest)), PopMgr::kSendQueueLimitBytes);
}

}  // namespace
