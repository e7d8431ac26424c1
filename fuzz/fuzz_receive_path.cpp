// The receive path, from a WM_COPYDATA block sent to the stub's window over
// the simulated windows, through the channel's window procedure, to route
// listeners and the client registry's OnChannelMessage and the host's
// callbacks. The first byte chooses the block: arbitrary bytes, a valid frame
// around arbitrary message bytes, a frame with a well-formed event, or a
// message without a block; and the sender: the popup manager's window, a
// stranger or none. Every call made is compared with what the frame asks for.
#include <google/protobuf/stubs/logging.h>

#include <string>
#include <vector>

#include "channel/channel.h"
#include "common/pb/popinteract.pb.h"
#include "fuzz_targets.h"
#include "fuzz_util.h"
#include "ipc/ipc_message.h"
#include "ipc/transport.h"
#include "platform/codepage.h"
#include "platform/window.h"
#include "registry/client_mgr.h"
#include "support/client_mgr_access.h"

using namespace PopMgr;

namespace popmgr_fuzz {
namespace {

const std::u16string kStubName = u"fuzz_62";
const std::u16string kClientKey = u"news_popup";

struct FakeClient : IPopMgrClient {
  void* POPMGR_THISCALL DestructorSlot(unsigned int) override { return nullptr; }
  int POPMGR_THISCALL GetId(PopMgrWChar*, int) override { return 0; }
  int POPMGR_THISCALL GetAgeStage(PopMgrWChar*, int) override { return 0; }
  int POPMGR_THISCALL OnEventData(const char* data, int length) override {
    FUZZ_CHECK(events == data_calls + 1);  // OnEvent comes first
    ++data_calls;
    FUZZ_CHECK(length >= 0 && (length == 0 || data));
    last_data.assign(data ? data : "", static_cast<size_t>(length));
    return 0;
  }
  int POPMGR_THISCALL OnEvent(int event) override {
    ++events;
    last_event = event;
    return 0;
  }
  void Reset() {
    events = data_calls = 0;
    last_event = 0;
    last_data.clear();
  }
  int events = 0, data_calls = 0, last_event = 0;
  std::string last_data;
};

// A second listener per route, which copies every frame it is given.
struct RouteRecorder : PopMgr::IChannelListener {
  explicit RouteRecorder(int route) : route(route) {}
  void OnChannelMessage(const IPC::Message& frame) override {
    ++calls;
    FUZZ_CHECK(frame.has_header() && frame.routing_id() == route);
    bytes.assign(frame.data(), frame.data() + frame.size());
  }
  int GetRouteId() override { return route; }
  int route;
  int calls = 0;
  std::vector<uint8_t> bytes;
};

intptr_t SilentProc(plat::WindowHandle, uint32_t, uintptr_t, intptr_t) { return 0; }

struct World {
  PopMgr::CClientMgr* registry = nullptr;
  FakeClient named, unnamed;
  RouteRecorder route0{0}, route1{1};
  plat::WindowHandle stub, popmgr, stranger;
};

// The stub's channel up on this thread with the registry as its listener and
// the popup manager's window present; built once, kept for the process.
World& TheWorld() {
  static World* world = [] {
    auto* w = new World;
    const std::u16string popmgr_class(PopMgr::kPopMgrWindowClass);
    FUZZ_CHECK(plat::RegisterWindowClass(popmgr_class, &SilentProc));
    w->popmgr = plat::CreateHiddenWindow(popmgr_class, popmgr_class);
    FUZZ_CHECK(plat::RegisterWindowClass(u"FuzzStranger", &SilentProc));
    w->stranger = plat::CreateHiddenWindow(u"FuzzStranger", u"FuzzStranger");
    FUZZ_CHECK(w->popmgr && w->stranger);

    w->registry = new PopMgr::CClientMgr(PopMgr::CChannel::Instance());
    w->registry->SetStubName(kStubName.c_str());
    auto named = std::make_shared<PopMgr::CClient>();
    named->m_client = &w->named;
    named->m_groupId = "news";
    named->m_id = "news_popup";
    FUZZ_CHECK(PopMgr::ClientMgrTestAccess::Insert(*w->registry, kClientKey, named));
    auto unnamed = std::make_shared<PopMgr::CClient>();
    unnamed->m_client = &w->unnamed;
    FUZZ_CHECK(PopMgr::ClientMgrTestAccess::Insert(*w->registry, u"", unnamed));

    PopMgr::CChannel* channel = PopMgr::CChannel::Instance();
    channel->AddListener(w->registry);
    channel->AddListener(&w->route0);
    channel->AddListener(&w->route1);
    channel->Init(false, kStubName);
    const std::u16string stub_class = std::u16string(PopMgr::kStubWindowPrefix) + kStubName;
    w->stub = plat::FindTopLevelWindow(stub_class, stub_class);
    FUZZ_CHECK(w->stub);
    return w;
  }();
  return *world;
}

std::u16string WideOf(const std::vector<uint8_t>& bytes) {
  std::u16string w;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    w.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  return w;
}

std::vector<uint8_t> BytesOf(const IPC::Message& m) {
  return std::vector<uint8_t>(m.data(), m.data() + m.size());
}

// The calls one block must cause when it comes from the popup manager.
struct Expected {
  int route0 = 0, route1 = 0;
  FakeClient* client = nullptr;
  int event = 0;
  std::string data;
};

Expected Expect(uintptr_t marker, const std::vector<uint8_t>& block) {
  Expected e;
  if (marker != IPC::kFrameMarker) return e;
  const IPC::Message view(block.empty() ? nullptr : block.data(), block.size());
  if (!view.has_header()) return e;
  if (view.routing_id() == 0) e.route0 = 1;
  if (view.routing_id() != 1) return e;
  e.route1 = 1;
  if (view.type() != IPC::MSG_TYPE_POPMGR_TO_CLIENT_EVENT) return e;
  IPC::PayloadReader reader(view);
  std::u16string stub;
  std::string body;
  if (reader.NextWideString(&stub)) (void)reader.NextString(&body);
  PopMgrPb::PopMgrToClientEvent event;
  if (!event.ParseFromString(body)) return e;
  const std::u16string key = plat::AnsiToWide(event.id());
  World& w = TheWorld();
  if (key == kClientKey) e.client = &w.named;
  if (key.empty()) e.client = &w.unnamed;
  e.event = event.type();
  e.data = body;
  return e;
}

bool Matches(const Expected& e, const std::vector<uint8_t>& block) {
  World& w = TheWorld();
  if (w.route0.calls != e.route0 || w.route1.calls != e.route1) return false;
  if (e.route0 && w.route0.bytes != block) return false;
  if (e.route1 && w.route1.bytes != block) return false;
  for (FakeClient* c : {&w.named, &w.unnamed}) {
    const int want = c == e.client ? 1 : 0;
    if (c->events != want || c->data_calls != want) return false;
    if (want && (c->last_event != e.event || c->last_data != e.data)) return false;
  }
  return true;
}

void ResetCalls() {
  World& w = TheWorld();
  w.named.Reset();
  w.unnamed.Reset();
  w.route0.calls = w.route1.calls = 0;
  w.route0.bytes.clear();
  w.route1.bytes.clear();
}

}  // namespace

void FuzzReceivePath(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  static const bool quiet = [] {
    google::protobuf::SetLogHandler(nullptr);
    return true;
  }();
  (void)quiet;
  ResetCalls();

  InputSplitter in(data, size);
  const uint8_t selector = in.Byte();
  const int kind = selector & 3;
  const int who = (selector >> 2) & 3;
  const plat::WindowHandle sender = who < 2    ? w.popmgr
                                    : who == 2 ? w.stranger
                                               : plat::WindowHandle{};

  if (kind == 3) {
    // WM_COPYDATA without a block, and another message: no listener is called.
    plat::SendWindowMessage(w.stub, plat::kWmCopyData, sender.value, 0);
    plat::SendWindowMessage(w.stub, plat::kWmUser + (selector >> 4), sender.value, 0);
    FUZZ_CHECK(Matches(Expected{}, {}));
    return;
  }

  uintptr_t marker = IPC::kFrameMarker;
  std::vector<uint8_t> block;
  if (kind == 0) {
    if (selector & 0x10) marker = in.U32();
    block = in.Rest();
  } else if (kind == 1) {
    const int32_t route = (selector & 0x20) ? static_cast<int32_t>(in.Byte() % 3) : 1;
    const uint32_t type = (selector & 0x40) ? in.Byte() % 7u : IPC::MSG_TYPE_POPMGR_TO_CLIENT_EVENT;
    const std::u16string stub = WideOf(in.Piece());
    IPC::Message frame(route, type, IPC::kFramePriority);
    // Sent as built, as the registry sends a frame whose append failed.
    (void)frame.AppendWideString(stub);
    if (!(selector & 0x80)) {
      const std::vector<uint8_t> body = in.Rest();
      (void)frame.AppendString(std::string(body.begin(), body.end()));
    }
    block = BytesOf(frame);
  } else {
    PopMgrPb::PopMgrToClientEvent event;
    const uint8_t which = in.Byte();
    const std::vector<uint8_t> id = in.Piece(64);
    event.set_id(which % 3 == 0   ? "news_popup"
                 : which % 3 == 1 ? ""
                                  : std::string(id.begin(), id.end()));
    const std::vector<uint8_t> group = in.Piece(64);
    event.set_groupid(std::string(group.begin(), group.end()));
    event.set_type(static_cast<int32_t>(in.U32()));
    std::string body;
    event.SerializeToString(&body);
    const std::vector<uint8_t> tail = in.Rest();  // unknown fields, or garbage
    body.append(tail.begin(), tail.end());
    IPC::Message frame(IPC::ROUTING_CONFIG_CENTER_STUB, IPC::MSG_TYPE_POPMGR_TO_CLIENT_EVENT,
                       IPC::kFramePriority);
    (void)frame.AppendWideString(kStubName);
    (void)frame.AppendString(body);
    block = BytesOf(frame);
  }

  plat::CopyData copy;
  copy.marker = marker;
  copy.data = block.empty() ? nullptr : block.data();
  copy.size = static_cast<uint32_t>(block.size());
  FUZZ_CHECK(plat::SendCopyData(w.stub, sender, copy, 1000));

  const Expected expected = Expect(marker, block);
  if (sender == w.popmgr) {
    FUZZ_CHECK(Matches(expected, block));
  } else {
    // A frame from another window is either handled as the popup manager's
    // or ignored as a whole.
    FUZZ_CHECK(Matches(expected, block) || Matches(Expected{}, {}));
  }
}

}  // namespace popmgr_fuzz

POPMGR_FUZZ_ENTRY(popmgr_fuzz::FuzzReceivePath)
