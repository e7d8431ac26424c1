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
// Every line printed ends in LF and carries "time", the local time in ms with
// its offset from UTC (ISO 8601).
//
// Exit codes: 0 a clean end; 1 the peer could not start; 2 bad options; with
// --strict, 3 when an error line was printed (a command error, an event that
// could not be sent), 4 when a malformed frame came in, 5 for both.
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
#include "peer_json.h"
#include "peer_wire.h"
#include "platform/codepage.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "text/text.h"

using namespace PopMgr;

namespace {

using Clock = std::chrono::steady_clock;

// The longest wait for queued events at the end.
constexpr uint32_t kSendWaitMs = 10000;

const char kUsage[] =
    "usage: popmgr-peer [options]\n"
    "  --help                   print this text\n"
    "  --hello-event N          answer each Hello with event N to that client\n"
    "  --register-event N       answer each Register with event N to that client\n"
    "  --echo-events            answer each client event T with event T to that client\n"
    "  --schedule               schedule popups: at each tick, when none is showing, the\n"
    "                           client that said Hello with the highest priority (the\n"
    "                           earliest registered among equals) whose interval time has\n"
    "                           passed since its last popup gets the show event; the popup\n"
    "                           lasts until the client posts an event or unregisters\n"
    "  --tick-ms MS             scheduler tick (1000)\n"
    "  --show-event N           event that shows a popup (1)\n"
    "  --show-limit-ms MS       longest popup (60000)\n"
    "  --silent                 never send anything\n"
    "  --strict                 an error line or a malformed frame makes the exit code non-zero\n"
    "  --exit-after-unregister N  end after N UnRegister frames\n"
    "  --exit-after-ms MS       end after MS milliseconds\n"
    "stdin: 'send STUB ID EVENT [GROUP]' and 'quit', one per line; its end ends the peer\n"
    "       (a null device is not read). One JSON line per frame and event on stdout,\n"
    "       each with its local time and UTC offset.\n"
    "exit: 0 clean end, 1 could not start, 2 bad options; with --strict 3 error lines,\n"
    "      4 malformed frames, 5 both. More in TESTING-HOSTS.md at the SDK's root.\n";

struct Options {
  std::optional<int> helloEvent;
  std::optional<int> registerEvent;
  bool echoEvents = false;
  bool schedule = false;
  int tickMs = 1000;
  int showEvent = 1;
  int showLimitMs = 60000;
  bool silent = false;
  bool strict = false;
  int exitAfterUnregister = 0;
  int exitAfterMs = 0;
};

std::mutex g_outLock;
// What --strict turns into the exit code.
std::atomic<int> g_errors{0};
std::atomic<int> g_malformed{0};

// Local time with its offset from UTC, e.g. "2026-12-25T23:59:01.123+01:00".
std::string Now() {
  SYSTEMTIME utc, local;
  GetSystemTime(&utc);
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  FILETIME u, l;
  SystemTimeToFileTime(&utc, &u);
  SystemTimeToFileTime(&local, &l);
  const auto ticks = [](const FILETIME& f) {
    return static_cast<int64_t>((static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime);
  };
  const int offsetMinutes = static_cast<int>((ticks(l) - ticks(u)) / (10000000LL * 60));
  return peer::IsoTime({local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute,
                        local.wSecond, local.wMilliseconds, offsetMinutes});
}

// Prints one JSON object (given with its closing brace) with "time" added last.
void PrintLine(const std::string& object) {
  std::lock_guard<std::mutex> lock(g_outLock);
  const std::string line = object.substr(0, object.size() - 1) + ",\"time\":\"" + Now() + "\"}\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void PrintError(const std::string& what) {
  ++g_errors;
  PrintLine("{\"event\":\"error\",\"what\":" + peer::Quote(what) + "}");
}

// An 8-bit text of a message, as the stub wrote it: in the ANSI code page.
std::u16string FromAnsi(std::string_view text) { return plat::AnsiToWide(text); }
std::string QuoteAnsi(const std::string& text) { return peer::QuoteWide(FromAnsi(text)); }

void PrintFrame(const char* direction, const peer::DecodedFrame& frame) {
  PrintLine(peer::FrameJson(direction, frame, FromAnsi));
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

  void OnChannelMessage(const IPC::Message& message) override {
    const peer::DecodedFrame frame = peer::DecodeFrame(message);
    if (!frame.error.empty()) ++g_malformed;
    PrintFrame("in", frame);
    if (frame.message && frame.message->error.empty())
      Apply(frame.type, frame.stub, *frame.message);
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
    PrintFrame("out", peer::DecodeFrame(frame));
    (void)m_channel->PostFrame(frame);  // the line above shows it, queued or not
  }

  // One scheduler round; from the timer thread.
  void Tick() {
    std::lock_guard<std::mutex> lock(m_lock);
    const Clock::time_point now = Clock::now();
    if (m_showing && now - m_showStart >= std::chrono::milliseconds(m_options.showLimitMs)) {
      PrintLine("{\"event\":\"show-limit\",\"stub\":" + peer::QuoteWide(m_showing->first) +
                ",\"id\":" + QuoteAnsi(m_showing->second) +
                ",\"ms\":" + std::to_string(m_options.showLimitMs) + "}");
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
  void Apply(uint32_t type, const std::u16string& stub, const peer::DecodedMessage& d) {
    // Every message the peer acts on has these; the schema gives the rest.
    const auto text = [&](const char* name) { return d.Find(name)->bytes; };
    const auto number = [&](const char* name) { return d.Find(name)->number; };
    const std::string id = text("id");
    const std::string group = text("groupid");
    const std::pair<std::u16string, std::string> key(stub, id);
    std::lock_guard<std::mutex> lock(m_lock);
    switch (type) {
      case IPC::MSG_TYPE_REGISTER: {
        Client& c = m_clients[key];
        c.groupId = group;
        c.priority = static_cast<int>(number("priority"));
        c.intervalTime = static_cast<uint32_t>(number("intervaltime"));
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
        if (m_options.echoEvents) SendEvent(stub, group, id, static_cast<int>(number("type")));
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
    } else if (a == "--strict") {
      o->strict = true;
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
  PrintLine("{\"event\":\"ready\",\"window\":" + peer::QuoteWide(cls) + "}");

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
  // Events still queued go out before the channel closes (each send is
  // bounded by its time-out; a stub that hangs costs that much).
  if (!channel->WaitUntilSent(kSendWaitMs))
    PrintError("events still queued after " + std::to_string(kSendWaitMs) + " ms are discarded");
  channel->Close();
  PopMgr::CChannel::DestroyInstance();
  PrintLine("{\"event\":\"exit\"}");
  if (!options.strict) return 0;
  // 3 error lines, 4 malformed frames, 5 both.
  const int problems = (g_errors ? 1 : 0) | (g_malformed ? 2 : 0);
  return problems ? 2 + problems : 0;
}
