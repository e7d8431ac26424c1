// Exceptions from the host end at the library's boundary: every entry whose
// work reaches a host callback that throws (GetId, GetAgeStage, OnEvent,
// OnEventData), and InitStub when the host's thread runs out of memory in it.
// Each returns its failure result, nothing escapes, and the stub goes on
// working.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "PopMgr/IPopMgr.h"
#include "common/pb/popinteract.pb.h"
#include "platform/sim/facility.h"
#include "platform/sim/sim_report_thread.h"
#include "support/stub_world.h"

namespace {

// While set, every allocation of this thread fails with std::bad_alloc.
thread_local bool t_failAllocations = false;

}  // namespace

void* operator new(std::size_t size) {
  if (t_failAllocations) throw std::bad_alloc();
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
// Not inlined: the compiler would see free() on a block of operator new.
[[gnu::noinline]] void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { ::operator delete(block); }
void operator delete(void* block, std::size_t) noexcept { ::operator delete(block); }
void operator delete[](void* block, std::size_t) noexcept { ::operator delete(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { ::operator delete(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { ::operator delete(block); }

namespace {

namespace plat = PopMgr::plat;
using testsupport::FakePopMgr;
using testsupport::MakeFrame;
using testsupport::TestClient;

const PopMgrWChar* W(const char16_t* text) { return reinterpret_cast<const PopMgrWChar*>(text); }

plat::WindowHandle StubWindow(const std::u16string& stubName) {
  const std::u16string cls = std::u16string(PopMgr::kStubWindowPrefix) + stubName;
  return plat::FindTopLevelWindow(cls, cls);
}

// Runs `call` with every allocation of this thread failing; the failures end
// before anything `call` throws is looked at.
template <class F>
auto OutOfMemory(F&& call) {
  struct Scope {
    Scope() { t_failAllocations = true; }
    ~Scope() { t_failAllocations = false; }
  } scope;
  return call();
}

enum class Callback { kNone, kGetId, kGetAgeStage, kOnEvent, kOnEventData };

// A client whose chosen callback throws, after recording what it was asked.
class ThrowingClient : public TestClient {
 public:
  ThrowingClient() : TestClient(u"T", u"x") {}
  void Throw(Callback which) { m_throws = which; }

  int POPMGR_THISCALL GetId(PopMgrWChar* buffer, int capacity) override {
    ThrowIf(Callback::kGetId);
    return TestClient::GetId(buffer, capacity);
  }
  int POPMGR_THISCALL GetAgeStage(PopMgrWChar* buffer, int capacity) override {
    ThrowIf(Callback::kGetAgeStage);
    return TestClient::GetAgeStage(buffer, capacity);
  }
  int POPMGR_THISCALL OnEvent(int event) override {
    TestClient::OnEvent(event);
    ThrowIf(Callback::kOnEvent);
    return 0;
  }
  int POPMGR_THISCALL OnEventData(const char* data, int length) override {
    TestClient::OnEventData(data, length);
    ThrowIf(Callback::kOnEventData);
    return 0;
  }

 private:
  void ThrowIf(Callback which) {
    if (m_throws == which) throw std::runtime_error("host callback");
  }
  std::atomic<Callback> m_throws{Callback::kNone};
};

std::string EventBytes(int type) {
  PopMgrPb::PopMgrToClientEvent event;
  event.set_groupid("g");
  event.set_id("T");
  event.set_type(type);
  return event.SerializeAsString();
}

bool SendEvent(FakePopMgr& fake, int type) {
  return fake.SendToStub(
      u"abc", MakeFrame(IPC::ROUTING_CONFIG_CENTER_STUB, IPC::MSG_TYPE_POPMGR_TO_CLIENT_EVENT,
                        u"abc", EventBytes(type)));
}

std::string RegisterBytes() {
  PopMgrPb::Register message;
  message.set_groupid("g");
  message.set_id("T");
  message.set_agestage("x");
  return message.SerializeAsString();
}

std::vector<uint32_t> FrameTypes(FakePopMgr& fake) {
  std::vector<uint32_t> types;
  for (const testsupport::Frame& f : fake.Frames()) types.push_back(f.type);
  return types;
}

class StubThrowTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::sim::ResetAll(); }
  // InitStub starts a detached "run" report; none may outlive the test.
  void TearDown() override { EXPECT_TRUE(plat::sim::WaitForLibraryThreads(5000)); }

  testsupport::ShortTimings m_timings;
};

TEST_F(StubThrowTest, ACallbackThatThrowsFailsOnlyTheCallThatMadeIt) {
  struct Case {
    const char* name;
    Callback throws;
    // The entry's result; 0 for the entries that return nothing.
    std::function<int(PopMgr::IPopMgr*, IPopMgrClient*, FakePopMgr&)> call;
  };
  const std::string pb = RegisterBytes();
  const Case cases[] = {
      {"RegisterClient, GetId", Callback::kGetId,
       [](PopMgr::IPopMgr* s, IPopMgrClient* c, FakePopMgr&) {
         return s->RegisterClient(c, W(u"g"), 1, 2, W(u"e.exe"), W(u"c"), 3);
       }},
      {"RegisterClient, GetAgeStage", Callback::kGetAgeStage,
       [](PopMgr::IPopMgr* s, IPopMgrClient* c, FakePopMgr&) {
         return s->RegisterClient(c, W(u"g"), 1, 2, W(u"e.exe"), W(u"c"), 3);
       }},
      {"RegisterClientPb, GetId", Callback::kGetId,
       [&pb](PopMgr::IPopMgr* s, IPopMgrClient* c, FakePopMgr&) {
         return s->RegisterClientPb(c, pb.data(), static_cast<int>(pb.size()));
       }},
      {"DelClient, GetId", Callback::kGetId,
       [](PopMgr::IPopMgr* s, IPopMgrClient* c, FakePopMgr&) {
         s->DelClient(c);
         return 0;
       }},
      {"DelClient, GetAgeStage", Callback::kGetAgeStage,
       [](PopMgr::IPopMgr* s, IPopMgrClient* c, FakePopMgr&) {
         s->DelClient(c);
         return 0;
       }},
      {"SendHello, GetId", Callback::kGetId,
       [](PopMgr::IPopMgr* s, IPopMgrClient* c, FakePopMgr&) { return s->SendHello(c); }},
      {"PostEventPb, GetId", Callback::kGetId,
       [](PopMgr::IPopMgr* s, IPopMgrClient* c, FakePopMgr&) { return s->PostEventPb(c, "e", 1); }},
      {"PostEvent, GetId", Callback::kGetId,
       [](PopMgr::IPopMgr* s, IPopMgrClient* c, FakePopMgr&) { return s->PostEvent(c, 7); }},
      // Delivery: the window procedure answers the popup manager's send.
      {"event, OnEvent", Callback::kOnEvent,
       [](PopMgr::IPopMgr*, IPopMgrClient*, FakePopMgr& fake) {
         return SendEvent(fake, 1) ? 0 : -1;
       }},
      {"event, OnEventData", Callback::kOnEventData,
       [](PopMgr::IPopMgr*, IPopMgrClient*, FakePopMgr& fake) {
         return SendEvent(fake, 1) ? 0 : -1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePopMgr fake;
    PopMgr::IPopMgr* stub = GetPopMgr();
    ASSERT_NE(stub, nullptr);
    ASSERT_EQ(stub->InitStub(W(u"abc")), 1);
    ThrowingClient client;
    ASSERT_EQ(stub->RegisterClient(&client, W(u"g"), 1, 2, W(u"e.exe"), W(u"c"), 3), 1);
    ASSERT_TRUE(fake.WaitForFrames(1));

    client.Throw(c.throws);
    int result = -1;
    EXPECT_NO_THROW(result = c.call(stub, &client, fake));
    EXPECT_EQ(result, 0);
    client.Throw(Callback::kNone);

    // The registration is as it was: a hello goes out after the register
    // (and nothing for the failed call), and an event arrives whole.
    EXPECT_EQ(stub->SendHello(&client), 1);
    ASSERT_TRUE(fake.WaitForFrames(2));
    EXPECT_EQ(FrameTypes(fake),
              (std::vector<uint32_t>{IPC::MSG_TYPE_REGISTER, IPC::MSG_TYPE_HELLO}));
    const size_t before = client.CallCount();
    ASSERT_TRUE(SendEvent(fake, 2));
    const std::vector<TestClient::Call> calls = client.Calls();
    ASSERT_EQ(calls.size(), before + 2);
    EXPECT_EQ(calls[before].event, 2);
    EXPECT_EQ(calls[before + 1].data, EventBytes(2));

    stub->DelClient(&client);
    stub->UninitStub();
    EXPECT_FALSE(StubWindow(u"abc"));
  }
}

// InitStub calls no host callback: the host's thread runs out of memory in it.
TEST_F(StubThrowTest, InitStubOutOfMemoryFailsAndATryAfterwardsSucceeds) {
  FakePopMgr fake;
  PopMgr::IPopMgr* stub = GetPopMgr();
  ASSERT_NE(stub, nullptr);
  int result = -1;
  EXPECT_NO_THROW(result = OutOfMemory([&] { return stub->InitStub(W(u"abc")); }));
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(StubWindow(u"abc"));
  ASSERT_EQ(stub->InitStub(W(u"abc")), 1);
  ThrowingClient client;
  EXPECT_EQ(stub->RegisterClient(&client, W(u"g"), 1, 2, W(u"e.exe"), W(u"c"), 3), 1);
  ASSERT_TRUE(fake.WaitForFrames(1));
  stub->DelClient(&client);
  stub->UninitStub();
  EXPECT_FALSE(StubWindow(u"abc"));
}

// A GetPopMgr that cannot make its stub returns null and counts no use: the
// host cannot balance a null, so the next stub's UninitStub still ends it.
TEST_F(StubThrowTest, GetPopMgrOutOfMemoryReturnsNullAndCountsNoUse) {
  FakePopMgr fake;
  PopMgr::IPopMgr* none = reinterpret_cast<PopMgr::IPopMgr*>(1);
  EXPECT_NO_THROW(none = OutOfMemory([] { return GetPopMgr(); }));
  EXPECT_EQ(none, nullptr);
  PopMgr::IPopMgr* stub = GetPopMgr();
  ASSERT_NE(stub, nullptr);
  ASSERT_EQ(stub->InitStub(W(u"abc")), 1);
  stub->UninitStub();
  EXPECT_FALSE(StubWindow(u"abc"));
}

}  // namespace
