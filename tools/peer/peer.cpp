// popmgr-peer: a reference popup manager for host developers.
//
// It owns the popup manager's window through the channel in the popup-manager
// role, prints every frame it receives and every frame it sends as one JSON
// line on standard output, and answers by the rules given on its command line
// (see Usage). Commands may also come on standard input, one per line:
//   send STUB ID EVENT [GROUP]   send a type-4 event to client ID of stub STUB
//   quit                         end the peer
// The end of standard input ends the peer as quit does; a standard input that
// is the null device (NUL, /dev/null) means no commands and is not read.
// Every line printed ends in LF and carries "time", the local time in ms.
//
// Scheduling (--schedule): clients that said hello are candidates; at each
// tick, when no popup is showing, the candidate with the highest priority
// (the earliest registered among equals) whose interval time in seconds has
// passed since its last popup is sent the show event. Its popup lasts until
// the client posts any event, unregisters, or --show-limit-ms passes.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "common/pb/popinteract.pb.h"
#include "ipc/ipc_message.h"
#include "platform/codepage.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "text/text.h"

using namespace PopMgr;

namespace {

using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "usage: popmgr-peer [options]\n"
    "  --help                   print this text\n"
    "  --hello-event N          answer each Hello with event N to that client\n"
    "  --register-event N       answer each Register with event N to that client\n"
    "  --echo-events            answer each client event T with event T to that client\n"
    "  --schedule               schedule popups (see the source's header)\n"
    "  --tick-ms MS             scheduler tick (1000)\n"
    "  --show-event N           event that shows a popup (1)\n"
    "  --show-limit-ms MS       longest popup (60000)\n"
    "  --silent                 never send anything\n"
    "  --exit-after-unregister N  end after N UnRegister frames\n"
    "  --exit-after-ms MS       end after MS milliseconds\n"
    "stdin: 'send STUB ID EVENT [GROUP]' and 'quit', one per line; its end ends the peer\n"
    "       (a null device is not read). One JSON line per frame and event on stdout.\n";

struct Options {
  std::optional<int> helloEvent;
  std::optional<int> registerEvent;
  bool echoEvents = false;
  bool schedule = false;
  int tickMs = 1000;
  int showEvent = 1;
  int showLimitMs = 60000;
  bool silent = false;
  int exitAfterUnregister = 0;
  int exitAfterMs = 0;
};

// ---- JSON text -------------------------------------------------------------

std::string Quote(const std::string& utf8) {
  std::string out = "\"";
  for (unsigned char c : utf8) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string QuoteWide(const std::u16string& text) { return Quote(Utf16ToUtf8(text)); }
// An 8-bit text of a message, as the stub wrote it: in the ANSI code page.
std::string QuoteAnsi(const std::string& text) { return QuoteWide(plat::AnsiToWide(text)); }

std::mutex g_outLock;

// "YYYY-MM-DD HH:MM:SS.mmm", local time.
std::string Now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm local{};
  localtime_s(&local, &seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ms);
  return text;
}

// Prints one JSON object (given with its closing brace) with "time" added last.
void PrintLine(const std::string& object) {
  std::lock_guard<std::mutex> lock(g_outLock);
  const std::string line =
      object.substr(0, object.size() - 1) + ",\"time\":\"" + Now() + "\"}\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void PrintError(const std::string& what) {
  PrintLine("{\"event\":\"error\",\"what\":" + Quote(what) + "}");
}

// ---- Messages --------------------------------------------------------------

// The message a frame type carries; null for types that carry none.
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

// One field read from the wire.
struct WireField {
  int number = 0;
  int wireType = 0;  // 0 varint, 1 fixed64, 2 length-delimited, 5 fixed32
  uint64_t value = 0;
  std::string bytes;
};

bool ReadVarint(const std::string& in, size_t* pos, uint64_t* out) {
  uint64_t value = 0;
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

// The wire fields of a message, without UTF-8 checks (the stub's texts are
// in the ANSI code page); false when the encoding is malformed.
bool ReadWire(const std::string& in, std::vector<WireField>* out) {
  size_t pos = 0;
  while (pos < in.size()) {
    uint64_t tag;
    if (!ReadVarint(in, &pos, &tag) || (tag >> 3) == 0 || (tag >> 3) > 0x1FFFFFFF) return false;
    WireField f;
    f.number = static_cast<int>(tag >> 3);
    f.wireType = static_cast<int>(tag & 7);
    switch (f.wireType) {
      case 0:
        if (!ReadVarint(in, &pos, &f.value)) return false;
        break;
      case 1:
      case 5: {
        const size_t n = f.wireType == 1 ? 8 : 4;
        if (in.size() - pos < n) return false;
        for (size_t i = 0; i < n; ++i)
          f.value |= static_cast<uint64_t>(static_cast<unsigned char>(in[pos + i])) << (8 * i);
        pos += n;
        break;
      }
      case 2: {
        uint64_t n;
        if (!ReadVarint(in, &pos, &n) || n > in.size() - pos) return false;
        f.bytes = in.substr(pos, static_cast<size_t>(n));
        pos += static_cast<size_t>(n);
        break;
      }
      default:
        return false;  // groups are not used by this protocol
    }
    out->push_back(f);
  }
  return true;
}

// A decoded message: its fields by name, as JSON values.
struct Decoded {
  bool ok = false;
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;  // name, JSON value
  std::map<std::string, std::string> text;                  // string fields, 8-bit
  std::map<std::string, int64_t> number;                    // integer fields
  std::vector<std::string> unknown;                         // JSON objects
};

Decoded Decode(const google::protobuf::Descriptor* descriptor, const std::string& bytes) {
  using google::protobuf::FieldDescriptor;
  Decoded d;
  d.name = descriptor->name();
  std::vector<WireField> wire;
  if (!ReadWire(bytes, &wire)) return d;
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->type() == FieldDescriptor::TYPE_STRING)
      d.text[field->name()] = "";
    else
      d.number[field->name()] = 0;
  }
  for (const WireField& f : wire) {
    const FieldDescriptor* field = descriptor->FindFieldByNumber(f.number);
    const bool isString = field && field->type() == FieldDescriptor::TYPE_STRING;
    if (field && isString == (f.wireType == 2) && (isString || f.wireType == 0)) {
      // The last occurrence wins, as the parser does.
      if (isString)
        d.text[field->name()] = f.bytes;
      else if (field->type() == FieldDescriptor::TYPE_UINT32)
        d.number[field->name()] = static_cast<uint32_t>(f.value);
      else
        d.number[field->name()] = static_cast<int32_t>(static_cast<uint32_t>(f.value));
      continue;
    }
    static const char* kWire[] = {"varint", "fixed64", "bytes", "group", "group", "fixed32"};
    std::ostringstream u;
    u << "{\"field\":" << f.number << ",\"wire\":\"" << kWire[f.wireType] << "\",\"value\":";
    if (f.wireType == 2)
      u << Quote(HexBytes(f.bytes));
    else
      u << f.value;
    u << "}";
    d.unknown.push_back(u.str());
  }
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    const std::string& name = field->name();
    if (field->type() == FieldDescriptor::TYPE_STRING)
      d.fields.emplace_back(name, QuoteAnsi(d.text[name]));
    else
      d.fields.emplace_back(name, std::to_string(d.number[name]));
  }
  d.ok = true;
  return d;
}

std::string FrameLine(const char* direction, int route, uint32_t type, const std::u16string& stub,
                      const std::string& bytes, const Decoded* decoded) {
  std::ostringstream line;
  line << "{\"dir\":\"" << direction << "\",\"route\":" << route << ",\"type\":" << type
       << ",\"stub\":" << QuoteWide(stub);
  if (!decoded) {
    line << ",\"message\":null,\"bytes\":" << Quote(HexBytes(bytes));
  } else if (!decoded->ok) {
    line << ",\"kind\":" << Quote(decoded->name) << ",\"message\":null,\"error\":\"malformed\""
         << ",\"bytes\":" << Quote(HexBytes(bytes));
  } else {
    line << ",\"kind\":" << Quote(decoded->name) << ",\"message\":{";
    for (size_t i = 0; i < decoded->fields.size(); ++i)
      line << (i ? "," : "") << Quote(decoded->fields[i].first) << ":" << decoded->fields[i].second;
    line << "},\"unknown\":[";
    for (size_t i = 0; i < decoded->unknown.size(); ++i)
      line << (i ? "," : "") << decoded->unknown[i];
    line << "]";
  }
  line << "}";
  return line.str();
}

// ---- The peer --------------------------------------------------------------

struct Client {
  std::string groupId;
  int priority = 0;
  uint32_t intervalTime = 0;  // seconds between popups
  bool hello = false;
  uint64_t order = 0;
  std::optional<Clock::time_point> lastShown;
};

class Peer : public PopMgr::IChannelListener {
 public:
  Peer(const Options& options, PopMgr::CChannel* channel, uint32_t mainThread)
      : m_options(options), m_channel(channel), m_mainThread(mainThread) {}

  int GetRouteId() override { return IPC::ROUTING_CONFIG_CENTER; }

  void OnChannelMessage(const IPC::Message& frame) override {
    std::u16string stub;
    std::string bytes;
    IPC::PayloadReader reader(frame);
    // A missing item stays empty and is printed so.
    (void)reader.NextWideString(&stub);
    (void)reader.NextString(&bytes);
    const auto* descriptor = MessageOf(frame.type());
    std::optional<Decoded> decoded;
    if (descriptor) decoded = Decode(descriptor, bytes);
    PrintLine(FrameLine("in", frame.routing_id(), frame.type(), stub, bytes,
                        decoded ? &*decoded : nullptr));
    if (decoded && decoded->ok) Apply(frame.type(), stub, *decoded);
  }

  // Sends event `type` to client `id` of stub `stub`.
  void SendEvent(const std::u16string& stub, const std::string& groupId, const std::string& id,
                 int type) {
    if (m_options.silent) return;
    const std::u16string window = std::u16string(PopMgr::kStubWindowPrefix) + stub;
    if (!plat::FindTopLevelWindow(window, window)) {
      PrintError("no window of stub " + Utf16ToUtf8(stub) + " (" + Utf16ToUtf8(window) +
                 "): event " + std::to_string(type) + " to " + id + " not sent");
      return;
    }
    PopMgrPb::PopMgrToClientEvent event;
    event.set_groupid(groupId);
    event.set_id(id);
    event.set_type(type);
    const std::string bytes = event.SerializePartialAsString();
    IPC::Message frame(IPC::ROUTING_CONFIG_CENTER_STUB, IPC::MSG_TYPE_POPMGR_TO_CLIENT_EVENT,
                       IPC::kFramePriority);
    // A frame that cannot grow goes as it is, as the stub sends its own.
    (void)frame.AppendWideString(stub);
    (void)frame.AppendString(bytes);
    const Decoded decoded = Decode(PopMgrPb::PopMgrToClientEvent::descriptor(), bytes);
    PrintLine(FrameLine("out", IPC::ROUTING_CONFIG_CENTER_STUB,
                        IPC::MSG_TYPE_POPMGR_TO_CLIENT_EVENT, stub, bytes, &decoded));
    (void)m_channel->PostFrame(frame);  // the line above shows it, queued or not
  }

  // One scheduler round; from the timer thread.
  void Tick() {
    std::lock_guard<std::mutex> lock(m_lock);
    const Clock::time_point now = Clock::now();
    if (m_showing && now - m_showStart >= std::chrono::milliseconds(m_options.showLimitMs)) {
      PrintLine("{\"event\":\"show-limit\",\"stub\":" + QuoteWide(m_showing->first) +
                ",\"id\":" + QuoteAnsi(m_showing->second) + ",\"ms\":" +
                std::to_string(m_options.showLimitMs) + "}");
      m_showing.reset();
    }
    if (m_showing) return;
    const std::pair<std::u16string, std::string>* best = nullptr;
    const Client* bestClient = nullptr;
    for (const auto& [key, client] : m_clients) {
      if (!client.hello) continue;
      if (client.lastShown && now - *client.lastShown < std::chrono::seconds(client.intervalTime))
        continue;
      if (!bestClient || client.priority > bestClient->priority ||
          (client.priority == bestClient->priority && client.order < bestClient->order)) {
        best = &key;
        bestClient = &client;
      }
    }
    if (!best) return;
    m_clients[*best].lastShown = now;
    m_showing = *best;
    m_showStart = now;
    SendEvent(best->first, bestClient->groupId, best->second, m_options.showEvent);
  }

  void Quit() { plat::PostQuitToThread(m_mainThread); }

 private:
  void Apply(uint32_t type, const std::u16string& stub, const Decoded& d) {
    const std::string id = d.text.at("id");
    const std::string group = d.text.at("groupid");
    const std::pair<std::u16string, std::string> key(stub, id);
    std::lock_guard<std::mutex> lock(m_lock);
    switch (type) {
      case IPC::MSG_TYPE_REGISTER: {
        Client& c = m_clients[key];
        c.groupId = group;
        c.priority = static_cast<int>(d.number.at("priority"));
        c.intervalTime = static_cast<uint32_t>(d.number.at("intervaltime"));
        if (!c.order) c.order = ++m_order;
        if (m_options.registerEvent) SendEvent(stub, group, id, *m_options.registerEvent);
        break;
      }
      case IPC::MSG_TYPE_UNREGISTER:
        m_clients.erase(key);
        if (m_showing == key) m_showing.reset();
        if (m_options.exitAfterUnregister && ++m_unregistered >= m_options.exitAfterUnregister)
          Quit();
        break;
      case IPC::MSG_TYPE_CLIENT_TO_POPMGR_EVENT:
        if (m_showing == key) m_showing.reset();
        if (m_options.echoEvents) SendEvent(stub, group, id, static_cast<int>(d.number.at("type")));
        break;
      case IPC::MSG_TYPE_HELLO: {
        auto it = m_clients.find(key);
        if (it != m_clients.end()) it->second.hello = true;
        if (m_options.helloEvent) SendEvent(stub, group, id, *m_options.helloEvent);
        break;
      }
      default:
        break;
    }
  }

  const Options m_options;
  PopMgr::CChannel* m_channel;
  const uint32_t m_mainThread;
  std::mutex m_lock;  // guards the scheduler state
  std::map<std::pair<std::u16string, std::string>, Client> m_clients;
  std::optional<std::pair<std::u16string, std::string>> m_showing;
  Clock::time_point m_showStart;
  uint64_t m_order = 0;
  int m_unregistered = 0;
};

bool ParseInt(const char* text, int* out) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (!text[0] || *end || errno || value < INT_MIN || value > INT_MAX) return false;
  *out = static_cast<int>(value);
  return true;
}

// Empty when the options are good, else what is wrong with them.
std::string ParseOptions(int argc, char** argv, Options* o, bool* help) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string bad;
    auto number = [&](int* out) {
      if (i + 1 >= argc) {
        bad = a + " needs a number";
        return;
      }
      if (!ParseInt(argv[++i], out)) bad = a + ": '" + argv[i] + "' is not a number";
    };
    int n = 0;
    if (a == "--help" || a == "-h") {
      *help = true;
    } else if (a == "--hello-event") {
      number(&n);
      o->helloEvent = n;
    } else if (a == "--register-event") {
      number(&n);
      o->registerEvent = n;
    } else if (a == "--echo-events") {
      o->echoEvents = true;
    } else if (a == "--schedule") {
      o->schedule = true;
    } else if (a == "--tick-ms") {
      number(&o->tickMs);
      if (bad.empty() && o->tickMs <= 0) bad = "--tick-ms must be above 0";
    } else if (a == "--show-event") {
      number(&o->showEvent);
    } else if (a == "--show-limit-ms") {
      number(&o->showLimitMs);
    } else if (a == "--silent") {
      o->silent = true;
    } else if (a == "--exit-after-unregister") {
      number(&o->exitAfterUnregister);
    } else if (a == "--exit-after-ms") {
      number(&o->exitAfterMs);
    } else {
      bad = "unknown option '" + a + "'";
    }
    if (!bad.empty()) return bad;
  }
  return std::string();
}

// Runs one line of standard input; false when the peer is to end.
bool RunCommand(Peer* peer, const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) return true;
  if (words[0] == "quit") {
    if (words.size() == 1) return false;
    PrintError("quit takes no arguments: " + line);
    return true;
  }
  if (words[0] != "send") {
    PrintError("unknown command '" + words[0] + "' (commands: send STUB ID EVENT [GROUP], quit)");
    return true;
  }
  if (words.size() < 4 || words.size() > 5) {
    PrintError("send needs STUB ID EVENT [GROUP], got " + std::to_string(words.size() - 1) +
               " argument(s): " + line);
    return true;
  }
  int event = 0;
  if (!ParseInt(words[3].c_str(), &event)) {
    PrintError("send: EVENT '" + words[3] + "' is not a number");
    return true;
  }
  peer->SendEvent(plat::AnsiToWide(words[1]), words.size() == 5 ? words[4] : std::string(),
                  words[2], event);
  return true;
}

// A null device as standard input means no commands: reading it would end the peer at once.
bool StdinIsNullDevice() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return true;
  DWORD mode = 0;
  return GetFileType(in) == FILE_TYPE_CHAR && !GetConsoleMode(in, &mode);
}

}  // namespace

int main(int argc, char** argv) {
  // LF line ends, whatever the C runtime's text mode would make of them.
  _setmode(_fileno(stdout), _O_BINARY);
  Options options;
  bool help = false;
  const std::string bad = ParseOptions(argc, argv, &options, &help);
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!bad.empty()) {
    std::fprintf(stderr, "popmgr-peer: %s\n%s", bad.c_str(), kUsage);
    return 2;
  }
  plat::EnsureMessageQueue();
  const std::u16string cls(PopMgr::kPopMgrWindowClass);
  if (plat::FindTopLevelWindow(cls, cls)) {
    PrintError("another popup manager owns the window " + Utf16ToUtf8(cls) +
               " on this desktop; end it first");
    return 1;
  }
  PopMgr::CChannel* channel = PopMgr::CChannel::Instance();
  if (!channel) return 1;
  Peer peer(options, channel, plat::CurrentThreadId());
  channel->AddListener(&peer);
  channel->Init(true, std::u16string());
  if (!plat::FindTopLevelWindow(cls, cls)) {
    PrintError("the popup manager's window could not be made");
    channel->Close();
    return 1;
  }
  PrintLine("{\"event\":\"ready\",\"window\":" + QuoteWide(cls) + "}");

  std::atomic<bool> done{false};
  std::thread timer([&] {
    const Clock::time_point start = Clock::now();
    Clock::time_point nextTick = start + std::chrono::milliseconds(options.tickMs);
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const Clock::time_point now = Clock::now();
      if (options.exitAfterMs && now - start >= std::chrono::milliseconds(options.exitAfterMs)) {
        peer.Quit();
        return;
      }
      if (options.schedule && now >= nextTick) {
        peer.Tick();
        nextTick = now + std::chrono::milliseconds(options.tickMs);
      }
    }
  });
  // Standard input: commands until quit or its end, which ends the peer too.
  if (!StdinIsNullDevice()) {
    std::thread commands([&] {
      std::string line;
      while (!done && std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!RunCommand(&peer, line)) break;
      }
      peer.Quit();
    });
    commands.detach();  // may block in getline; it ends with the process
  }

  plat::ThreadMessage message;
  for (;;) {
    const int got = plat::GetThreadMessage(&message);
    if (got == 0) break;
    if (got > 0) plat::DispatchThreadMessage(message);
  }
  done = true;
  timer.join();
  // Events still queued go out before the channel closes.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  channel->Close();
  PopMgr::CChannel::DestroyInstance();
  PrintLine("{\"event\":\"exit\"}");
  return 0;
}
