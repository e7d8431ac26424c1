// The client registry. Outgoing frames are recorded by the channel it is
// handed; incoming events come over a live channel: a fake popup manager
// sends them and a channel thread runs the stub side that delivers them.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "common/pb/popinteract.pb.h"
#include "platform/sim/facility.h"
#include "registry/client_mgr.h"
#include "support/client_mgr_access.h"
#include "support/stub_world.h"

using namespace PopMgr;

namespace {

using PopMgr::CClient;
using PopMgr::CClientMgr;
using testsupport::ChannelThread;
using testsupport::FakePopMgr;
using testsupport::Frame;
using testsupport::MakeFrame;
using testsupport::RecordingChannel;
using testsupport::TestClient;
using testsupport::TestLog;

const std::u16string kStub = u"abc";

const PopMgrWChar* W(const char16_t* text) { return reinterpret_cast<const PopMgrWChar*>(text); }

PopMgrPb::Register ParseRegister(const Frame& frame) {
  PopMgrPb::Register message;
  EXPECT_TRUE(message.ParseFromString(frame.bytes));
  return message;
}

std::string EventBytes(const std::string& groupId, const std::string& id, int type) {
  PopMgrPb::PopMgrToClientEvent event;
  event.set_groupid(groupId);
  event.set_id(id);
  event.set_type(type);
  return event.SerializeAsString();
}

class ClientMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::sim::ResetAll();
    TestLog::Enable();
    m_mgr.SetStubName(kStub.c_str());
  }

  // Every frame posted since the last call.
  std::vector<Frame> Sent() { return m_channel.Take(); }

  int Register(TestClient& client, const char16_t* group = u"g1", int priority = 5,
               uint32_t interval = 30, const char16_t* exe = u"a.exe", const char16_t* cmd = u"-x",
               int low = 2) {
    return m_mgr.RegisterClient(&client, W(group), priority, interval, W(exe), W(cmd), low);
  }

  RecordingChannel m_channel;
  CClientMgr m_mgr{&m_channel};
};

// Incoming events over the live channel; the registry still sends through
// the recording one.
class ClientMgrEventTest : public ClientMgrTest {
 protected:
  void SetUp() override {
    ClientMgrTest::SetUp();
    m_live = std::make_unique<ChannelThread>(&m_mgr, kStub);
    // The send thread's first line; after it the channel is quiet.
    ASSERT_TRUE(testsupport::WaitUntil(
        [] { return TestLog::Contains(u"times 0, check popmgr wnd exist."); }));
  }
  void TearDown() override { m_live.reset(); }

  // Delivers a type-4 event as the popup manager sends it.
  bool SendEvent(const std::string& bytes, uint32_t type = IPC::MSG_TYPE_POPMGR_TO_CLIENT_EVENT,
                 bool withBytes = true) {
    return m_fake.SendToStub(
        kStub, MakeFrame(IPC::ROUTING_CONFIG_CENTER_STUB, type, kStub, bytes, withBytes));
  }

  testsupport::ShortTimings m_timings;
  FakePopMgr m_fake;
  std::unique_ptr<ChannelThread> m_live;
};

TEST_F(ClientMgrTest, RegisterSendsOneRegisterFrameWithEveryField) {
  TestClient a(u"A", u"x");
  EXPECT_EQ(Register(a), 1);
  std::vector<Frame> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].route, IPC::ROUTING_CONFIG_CENTER);
  EXPECT_EQ(sent[0].type, IPC::MSG_TYPE_REGISTER);
  EXPECT_EQ(sent[0].stub, kStub);
  PopMgrPb::Register r = ParseRegister(sent[0]);
  EXPECT_EQ(r.groupid(), "g1");
  EXPECT_EQ(r.id(), "A");
  EXPECT_EQ(r.priority(), 5);
  EXPECT_EQ(r.exe(), "a.exe");
  EXPECT_EQ(r.cmd(), "-x");
  EXPECT_EQ(r.lowlevel(), 2);
  EXPECT_EQ(r.intervaltime(), 30u);
  EXPECT_EQ(r.agestage(), "x");
  EXPECT_EQ(TestLog::CountLines(u"start register client [A] = 1"), 1);
}

TEST_F(ClientMgrTest, SameIdWithSameAgeStageIsADuplicateWhateverTheGroup) {
  TestClient a(u"A", u"x");
  TestClient sameId(u"A", u"x");
  EXPECT_EQ(Register(a), 1);
  EXPECT_EQ(Register(a), 0);
  EXPECT_EQ(Register(sameId, u"another-group"), 0);
  std::vector<Frame> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ParseRegister(sent[0]).groupid(), "g1");
  EXPECT_EQ(TestLog::CountLines(u"已经注册"), 2);
}

TEST_F(ClientMgrTest, OtherAgeStageResendsTheFirstRegistrationWithTheNewAgeStage) {
  TestClient a(u"A", u"x");
  EXPECT_EQ(Register(a, u"g1", 5, 30, u"a.exe", u"-x", 2), 1);
  TestClient again(u"A", u"y");
  EXPECT_EQ(Register(again, u"g2", 9, 99, u"b.exe", u"-y", 7), 1);

  std::vector<Frame> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  PopMgrPb::Register second = ParseRegister(sent[1]);
  EXPECT_EQ(second.agestage(), "y");
  EXPECT_EQ(second.groupid(), "g1");
  EXPECT_EQ(second.priority(), 5);
  EXPECT_EQ(second.exe(), "a.exe");
  EXPECT_EQ(second.cmd(), "-x");
  EXPECT_EQ(second.lowlevel(), 2);
  EXPECT_EQ(second.intervaltime(), 30u);
  // The 8-bit line, written in code page 936, reads back as Chinese text.
  EXPECT_EQ(TestLog::CountLines(u"已经注册, 但是agestage不匹配，strAgeStage=y, strAgeOld=x"), 1);

  // Removal now needs the new age stage.
  m_mgr.DelClient(&a);
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(TestLog::CountLines(u"delete client [A]  fail agestage not match"), 1);
  m_mgr.DelClient(&again);
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, IPC::MSG_TYPE_UNREGISTER);
  PopMgrPb::UnRegister un;
  ASSERT_TRUE(un.ParseFromString(sent[0].bytes));
  EXPECT_EQ(un.groupid(), "g1");
  EXPECT_EQ(un.id(), "A");
  EXPECT_EQ(un.agestage(), "y");
  EXPECT_EQ(TestLog::CountLines(u"start delete client [A]"), 1);
}

// A new age stage puts a new record in the table: a record handed out never
// changes. One host thread registers the key again and again with other age
// stages while another deletes it with a stage that never matches (each
// DelClient reads the registered record) and, between the deletes, reads a
// record it was handed earlier without a lock, as DelClient does.
TEST_F(ClientMgrTest, ReRegistrationWithAnotherAgeStageLeavesRecordsHandedOutAlone) {
  TestClient a(u"A", u"x");
  ASSERT_EQ(Register(a), 1);
  std::shared_ptr<const CClient> before;
  ASSERT_TRUE(ClientMgrTestAccess::Find(m_mgr, u"A", &before));
  TestClient y(u"A", u"y");
  ASSERT_EQ(Register(y, u"g2"), 1);
  EXPECT_EQ(before->m_ageStage, "x");
  std::shared_ptr<const CClient> after;
  ASSERT_TRUE(ClientMgrTestAccess::Find(m_mgr, u"A", &after));
  EXPECT_EQ(after->m_ageStage, "y");
  EXPECT_EQ(after->m_groupId, "g1");
  Sent();

  // Each thread asks only its own host objects, and the log is off: the
  // threads share no lock but the registry's and the recording channel's.
  g_SmartLogger.Init(std::u16string());
  constexpr int kRounds = 1000;
  std::atomic<bool> done{false};
  std::thread registrar([&] {
    TestClient stages[] = {{u"A", u"stage one"}, {u"A", u"stage two"}};
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(Register(stages[i % 2]), 1);
    done = true;
  });
  std::thread deleter([&] {
    TestClient other(u"A", u"stage three");
    std::shared_ptr<const CClient> held;
    ASSERT_TRUE(ClientMgrTestAccess::Find(m_mgr, u"A", &held));
    const std::string heldStage = held->m_ageStage;
    while (!done) {
      m_mgr.DelClient(&other);
      for (int k = 0; k < 100; ++k) ASSERT_EQ(held->m_ageStage, heldStage);
    }
  });
  registrar.join();
  deleter.join();

  const std::vector<Frame> sent = Sent();
  ASSERT_EQ(sent.size(), static_cast<size_t>(kRounds));
  for (size_t i = 0; i < sent.size(); ++i) {
    const PopMgrPb::Register r = ParseRegister(sent[i]);
    EXPECT_EQ(r.groupid(), "g1");
    EXPECT_EQ(r.agestage(), i % 2 ? "stage two" : "stage one");
  }
}

TEST_F(ClientMgrTest, RefusalsSendAndLogNothing) {
  TestClient a(u"A", u"x");
  const std::u16string logBefore = TestLog::Text();
  EXPECT_EQ(m_mgr.RegisterClient(nullptr, W(u"g"), 0, 0, nullptr, nullptr, 0), 0);
  EXPECT_EQ(m_mgr.RegisterClient(&a, nullptr, 0, 0, nullptr, nullptr, 0), 0);
  const char bytes[] = "\x0a\x01g";
  EXPECT_EQ(m_mgr.RegisterClientPb(nullptr, bytes, 3), 0);
  EXPECT_EQ(m_mgr.RegisterClientPb(&a, nullptr, 3), 0);
  EXPECT_EQ(m_mgr.RegisterClientPb(&a, bytes, 0), 0);
  EXPECT_EQ(m_mgr.RegisterClientPb(&a, "\x0a\x05g", 3), 0);  // truncated: not a Register
  m_mgr.DelClient(nullptr);
  m_mgr.DelClient(&a);  // not registered
  EXPECT_EQ(m_mgr.SendHello(nullptr), 0);
  EXPECT_EQ(m_mgr.SendHello(&a), 0);
  EXPECT_EQ(m_mgr.PostEvent(&a, 1), 0);
  EXPECT_EQ(m_mgr.PostEventPb(&a, bytes, 3), 0);
  EXPECT_EQ(TestLog::Text(), logBefore);
  EXPECT_TRUE(Sent().empty());
  std::shared_ptr<const CClient> record;
  EXPECT_FALSE(ClientMgrTestAccess::Find(m_mgr, u"A", &record));
}

TEST_F(ClientMgrTest, NullExeAndCmdAreLeftOffTheWire) {
  TestClient a(u"A", u"x");
  EXPECT_EQ(m_mgr.RegisterClient(&a, W(u"g"), 1, 2, nullptr, nullptr, 3), 1);
  std::vector<Frame> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  PopMgrPb::Register expected;
  expected.set_groupid("g");
  expected.set_id("A");
  expected.set_priority(1);
  expected.set_lowlevel(3);
  expected.set_intervaltime(2);
  expected.set_agestage("x");
  EXPECT_EQ(sent[0].bytes, expected.SerializeAsString());
}

TEST_F(ClientMgrTest, HostTextsUseTheAnsiCodePage) {
  TestClient a(u"A", u"阶段");
  EXPECT_EQ(m_mgr.RegisterClient(&a, W(u"组"), 0, 0, nullptr, nullptr, 0), 1);
  std::vector<Frame> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // Code page 936 bytes, not UTF-8: 组 is D7 E9, 阶段 is BD D7 B6 CE.
  EXPECT_NE(sent[0].bytes.find("\x0a\x02\xd7\xe9"), std::string::npos);
  EXPECT_NE(sent[0].bytes.find("\x42\x04\xbd\xd7\xb6\xce"), std::string::npos);
}

TEST_F(ClientMgrTest, RegisterClientPbForwardsTheHostBytesUnchanged) {
  PopMgrPb::Register message;
  message.set_groupid("pg");
  message.set_id("M");  // differs from the key the client reports
  message.set_priority(4);
  message.set_agestage("s1");
  std::string bytes = message.SerializeAsString();
  bytes += std::string("\x48\x2a", 2);  // field 9, varint 42: unknown to the schema
  TestClient k(u"K", u"ignored");

  EXPECT_EQ(m_mgr.RegisterClientPb(&k, bytes.data(), static_cast<int>(bytes.size())), 1);
  EXPECT_EQ(m_mgr.SendHello(&k), 1);
  std::vector<Frame> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type, IPC::MSG_TYPE_REGISTER);
  EXPECT_EQ(sent[0].bytes, bytes);
  PopMgrPb::HelloToPopMgr hello;
  ASSERT_TRUE(hello.ParseFromString(sent[1].bytes));
  EXPECT_EQ(hello.groupid(), "pg");
  EXPECT_EQ(hello.id(), "M");
  EXPECT_EQ(TestLog::CountLines(u"pb start register client [K] = 1"), 1);

  // The age stage is the message's: a duplicate with it, a replacement with another.
  EXPECT_EQ(m_mgr.RegisterClientPb(&k, bytes.data(), static_cast<int>(bytes.size())), 0);
  PopMgrPb::Register other = message;
  other.set_agestage("s2");
  const std::string otherBytes = other.SerializeAsString();
  EXPECT_EQ(m_mgr.RegisterClientPb(&k, otherBytes.data(), static_cast<int>(otherBytes.size())), 1);
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, otherBytes);
  std::shared_ptr<const CClient> record;
  ASSERT_TRUE(ClientMgrTestAccess::Find(m_mgr, u"K", &record));
  EXPECT_EQ(record->m_ageStage, "s2");
  EXPECT_EQ(record->m_groupId, "pg");
}

TEST_F(ClientMgrTest, RemovedClientCanRegisterAgainAndOutgoingCallsStop) {
  TestClient a(u"A", u"x");
  EXPECT_EQ(Register(a), 1);
  m_mgr.DelClient(&a);
  EXPECT_EQ(m_mgr.SendHello(&a), 0);
  EXPECT_EQ(m_mgr.PostEvent(&a, 3), 0);
  EXPECT_EQ(m_mgr.PostEventPb(&a, "zz", 2), 0);
  std::vector<Frame> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].type, IPC::MSG_TYPE_UNREGISTER);

  EXPECT_EQ(Register(a), 1);
  sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, IPC::MSG_TYPE_REGISTER);
}

TEST_F(ClientMgrTest, OutgoingEventsUseTheRecord) {
  TestClient a(u"A", u"x");
  ASSERT_EQ(Register(a), 1);
  Sent();
  EXPECT_EQ(m_mgr.SendHello(&a), 1);
  EXPECT_EQ(m_mgr.PostEvent(&a, 4294967295ul), 1);
  const char notAMessage[] = {'\xff', '\x00', '\x07'};
  EXPECT_EQ(m_mgr.PostEventPb(&a, notAMessage, 3), 1);
  std::vector<Frame> sent = Sent();
  ASSERT_EQ(sent.size(), 3u);

  EXPECT_EQ(sent[0].type, IPC::MSG_TYPE_HELLO);
  PopMgrPb::HelloToPopMgr hello;
  ASSERT_TRUE(hello.ParseFromString(sent[0].bytes));
  EXPECT_EQ(hello.groupid(), "g1");
  EXPECT_EQ(hello.id(), "A");
  EXPECT_EQ(TestLog::CountLines(u"groupid=g1, businessid=A, send hello"), 1);

  EXPECT_EQ(sent[1].type, IPC::MSG_TYPE_CLIENT_TO_POPMGR_EVENT);
  PopMgrPb::ClientToPopMgrEvent event;
  ASSERT_TRUE(event.ParseFromString(sent[1].bytes));
  EXPECT_EQ(event.groupid(), "g1");
  EXPECT_EQ(event.id(), "A");
  EXPECT_EQ(event.type(), -1);
  EXPECT_EQ(TestLog::CountLines(u"post event to popmgr client=A, event=4294967295"), 1);

  EXPECT_EQ(sent[2].type, IPC::MSG_TYPE_CLIENT_TO_POPMGR_EVENT);
  EXPECT_EQ(sent[2].bytes, std::string(notAMessage, 3));
}

TEST(ClientMgrStubName, FramesCarryTheStubNameOfTheirPost) {
  plat::sim::ResetFileSystem();
  RecordingChannel channel;
  CClientMgr mgr(&channel);
  TestClient a(u"A", u"x");
  EXPECT_EQ(mgr.RegisterClient(&a, W(u"g"), 0, 0, nullptr, nullptr, 0), 1);
  mgr.SetStubName(kStub.c_str());
  mgr.SetStubName(nullptr);  // ignored
  EXPECT_EQ(mgr.StubName(), kStub);
  EXPECT_EQ(mgr.SendHello(&a), 1);
  std::vector<Frame> frames = channel.Take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].stub, u"");
  EXPECT_EQ(frames[1].stub, kStub);
}

// A post the channel refuses: the operation reports 0, the record stays.
TEST_F(ClientMgrTest, RefusedPostsReportZeroAndKeepTheRecord) {
  TestClient a(u"A", u"x");
  m_channel.SetResult(0);
  EXPECT_EQ(Register(a), 0);
  EXPECT_EQ(TestLog::CountLines(u"start register client [A] = 0"), 1);
  std::shared_ptr<const CClient> record;
  EXPECT_TRUE(ClientMgrTestAccess::Find(m_mgr, u"A", &record));
  EXPECT_EQ(m_mgr.SendHello(&a), 0);
  EXPECT_EQ(m_mgr.PostEvent(&a, 1), 0);
  m_channel.SetResult(1);
  EXPECT_EQ(Register(a), 0);  // a duplicate now
  EXPECT_EQ(m_mgr.SendHello(&a), 1);
  EXPECT_EQ(Sent().size(), 1u);

  CClientMgr unconnected(nullptr);
  EXPECT_EQ(unconnected.RegisterClient(&a, W(u"g"), 0, 0, nullptr, nullptr, 0), 0);
  EXPECT_TRUE(ClientMgrTestAccess::Find(unconnected, u"A", &record));
}

// Incoming events.

TEST_F(ClientMgrEventTest, EventReachesTheNamedClientOnTheWorkingThreadEventFirst) {
  TestClient a(u"A", u"x");
  TestClient b(u"B", u"x");
  ASSERT_EQ(Register(a), 1);
  ASSERT_EQ(Register(b), 1);
  // The group id in the event plays no part; unknown fields reach the client.
  std::string bytes = EventBytes("some-other-group", "A", 7) + std::string("\x50\x01", 2);
  ASSERT_TRUE(SendEvent(bytes));

  std::vector<TestClient::Call> calls = a.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].isEvent);
  EXPECT_EQ(calls[0].event, 7);
  EXPECT_FALSE(calls[1].isEvent);
  EXPECT_EQ(calls[1].data, bytes);
  EXPECT_EQ(calls[0].thread, m_live->ThreadId());
  EXPECT_EQ(calls[1].thread, m_live->ThreadId());
  EXPECT_EQ(b.CallCount(), 0u);
  EXPECT_EQ(TestLog::CountLines(u"stub[abc] receive: stub=abc, ids=A, eventid=7"), 1);
}

TEST_F(ClientMgrEventTest, EventsThatFindNoClientOrCannotBeReadAreLogged) {
  TestClient a(u"A", u"x");
  ASSERT_EQ(Register(a), 1);
  ASSERT_TRUE(SendEvent(EventBytes("g1", "Z", 1)));
  EXPECT_EQ(TestLog::CountLines(u"OnPopMgrToClientEvent strId=Z find client fail"), 1);

  PopMgrPb::PopMgrToClientEvent bad;
  bad.set_id("\xff\xfe");  // not UTF-8: the parse fails
  ASSERT_TRUE(SendEvent(bad.SerializePartialAsString()));
  EXPECT_EQ(TestLog::CountLines(u"OnPopMgrToClientEvent parse pb fail"), 1);

  // No message item: an empty event, for the empty id.
  ASSERT_TRUE(SendEvent(std::string(), IPC::MSG_TYPE_POPMGR_TO_CLIENT_EVENT, false));
  EXPECT_EQ(TestLog::CountLines(u"OnPopMgrToClientEvent strId= find client fail"), 1);
  EXPECT_EQ(a.CallCount(), 0u);

  TestClient empty(u"", u"x");
  ASSERT_EQ(Register(empty), 1);
  ASSERT_TRUE(SendEvent(std::string(), IPC::MSG_TYPE_POPMGR_TO_CLIENT_EVENT, false));
  std::vector<TestClient::Call> calls = empty.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].event, 0);
  EXPECT_EQ(calls[1].data, "");
}

TEST_F(ClientMgrEventTest, FramesOfOtherTypesAreIgnored) {
  TestClient a(u"A", u"x");
  ASSERT_EQ(Register(a), 1);
  const std::string bytes = EventBytes("g1", "A", 7);
  for (uint32_t type : {1u, 2u, 3u, 5u}) ASSERT_TRUE(SendEvent(bytes, type)) << type;
  EXPECT_EQ(a.CallCount(), 0u);
  EXPECT_FALSE(TestLog::Contains(u"OnPopMgrToClientEvent"));
  EXPECT_FALSE(TestLog::Contains(u"receive:"));
}

TEST_F(ClientMgrEventTest, WrongAgeStageKeepsTheClientAndItsEvents) {
  TestClient a(u"A", u"x");
  ASSERT_EQ(Register(a), 1);
  a.SetAgeStage(u"other");
  m_mgr.DelClient(&a);
  ASSERT_TRUE(SendEvent(EventBytes("g1", "A", 2)));
  EXPECT_EQ(a.CallCount(), 2u);
  ASSERT_EQ(Sent().size(), 1u);  // the Register only
}

TEST_F(ClientMgrEventTest, CallbacksMayRegisterPostAndDeleteOnTheWorkingThread) {
  TestClient a(u"A", u"x");
  TestClient other(u"O", u"x");
  ASSERT_EQ(Register(a), 1);
  a.OnEventHook = [&](int) {
    EXPECT_EQ(Register(other), 1);
    EXPECT_EQ(m_mgr.PostEvent(&a, 5), 1);
    m_mgr.DelClient(&a);
  };
  ASSERT_TRUE(SendEvent(EventBytes("g1", "A", 9)));

  // The client deleted itself in OnEvent: no OnEventData after that.
  std::vector<TestClient::Call> calls = a.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].isEvent);
  std::shared_ptr<const CClient> record;
  EXPECT_FALSE(ClientMgrTestAccess::Find(m_mgr, u"A", &record));
  EXPECT_TRUE(ClientMgrTestAccess::Find(m_mgr, u"O", &record));

  std::vector<Frame> sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].type, IPC::MSG_TYPE_REGISTER);
  EXPECT_EQ(sent[2].type, IPC::MSG_TYPE_CLIENT_TO_POPMGR_EVENT);
  EXPECT_EQ(sent[3].type, IPC::MSG_TYPE_UNREGISTER);
}

TEST_F(ClientMgrEventTest, ClientThatReRegistersItselfInOnEventStillGetsItsData) {
  TestClient a(u"A", u"x");
  ASSERT_EQ(Register(a), 1);
  a.OnEventHook = [&](int) {
    m_mgr.DelClient(&a);
    EXPECT_EQ(Register(a), 1);
  };
  ASSERT_TRUE(SendEvent(EventBytes("g1", "A", 4)));
  std::vector<TestClient::Call> calls = a.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].isEvent);
  EXPECT_FALSE(calls[1].isEvent);
}

// A host callback that throws: the exception ends neither the operation's
// caller nor the thread that delivers events.
TEST_F(ClientMgrEventTest, ExceptionsFromHostCallbacksStayInsideTheRegistry) {
  TestClient a(u"A", u"x");
  ASSERT_EQ(Register(a), 1);
  int thrown = 0;
  a.OnEventHook = [&](int event) {
    if (event == 1) {
      ++thrown;
      throw std::runtime_error("host");
    }
  };
  ASSERT_TRUE(SendEvent(EventBytes("g1", "A", 1)));
  ASSERT_TRUE(SendEvent(EventBytes("g1", "A", 2)));
  EXPECT_EQ(thrown, 1);
  std::vector<TestClient::Call> calls = a.Calls();
  ASSERT_EQ(calls.size(), 3u);  // OnEvent(1) threw; event 2 arrives whole
  EXPECT_EQ(calls[1].event, 2);
  EXPECT_EQ(TestLog::CountLines(u"client callback OnEvent threw an exception"), 1);
  EXPECT_EQ(TestLog::CountLines(u"stub[abc] receive: stub=abc, ids=A, eventid=1"), 0);
  EXPECT_EQ(TestLog::CountLines(u"stub[abc] receive: stub=abc, ids=A, eventid=2"), 1);
}

// A client whose GetId or GetAgeStage throws while `throws` names it.
class ThrowingClient : public TestClient {
 public:
  using TestClient::TestClient;
  int POPMGR_THISCALL GetId(PopMgrWChar* buffer, int capacity) override {
    if (throws == u"GetId") throw std::runtime_error("host");
    return TestClient::GetId(buffer, capacity);
  }
  int POPMGR_THISCALL GetAgeStage(PopMgrWChar* buffer, int capacity) override {
    if (throws == u"GetAgeStage") throw std::runtime_error("host");
    return TestClient::GetAgeStage(buffer, capacity);
  }
  std::u16string throws;
};

// A GetId or GetAgeStage that throws fails the operation that asked: it
// returns 0 and sends nothing, with one log line. Beside a client of the
// empty id: a failed GetId is no id, not the empty one.
TEST_F(ClientMgrTest, ThrowingIdOrAgeStageFailsTheOperationThatAsked) {
  TestClient empty(u"", u"x");
  ASSERT_EQ(Register(empty), 1);
  PopMgrPb::Register pb;
  pb.set_id("T");
  const std::string pbBytes = pb.SerializeAsString();
  struct Case {
    const char16_t* callback;
    const char* operation;
    std::function<int(ThrowingClient&)> call;
  };
  const std::vector<Case> cases = {
      {u"GetId", "RegisterClient", [&](ThrowingClient& c) { return Register(c); }},
      {u"GetId", "RegisterClientPb",
       [&](ThrowingClient& c) {
         return m_mgr.RegisterClientPb(&c, pbBytes.data(), static_cast<int>(pbBytes.size()));
       }},
      {u"GetId", "SendHello", [&](ThrowingClient& c) { return m_mgr.SendHello(&c); }},
      {u"GetId", "PostEvent", [&](ThrowingClient& c) { return m_mgr.PostEvent(&c, 3); }},
      {u"GetId", "PostEventPb", [&](ThrowingClient& c) { return m_mgr.PostEventPb(&c, "x", 1); }},
      {u"GetId", "DelClient", [&](ThrowingClient& c) { return m_mgr.DelClient(&c), 0; }},
      {u"GetAgeStage", "RegisterClient", [&](ThrowingClient& c) { return Register(c); }},
      {u"GetAgeStage", "DelClient", [&](ThrowingClient& c) { return m_mgr.DelClient(&c), 0; }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.operation);
    const std::u16string line =
        u"client callback " + std::u16string(test.callback) + u" threw an exception";
    const int logged = TestLog::CountLines(line);
    ThrowingClient client(u"T", u"x");
    // Registered first where the operation needs a record to act on.
    const bool registered = std::string(test.operation) != "RegisterClient" &&
                            std::string(test.operation) != "RegisterClientPb";
    if (registered) {
      ASSERT_EQ(Register(client), 1);
    }
    (void)Sent();
    client.throws = test.callback;
    EXPECT_EQ(test.call(client), 0);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(TestLog::CountLines(line), logged + 1);
    std::shared_ptr<const CClient> record;
    EXPECT_EQ(ClientMgrTestAccess::Find(m_mgr, u"T", &record), registered);
    client.throws.clear();
    if (registered) m_mgr.DelClient(&client);
  }
}

TEST_F(ClientMgrEventTest, DelClientOnAnotherThreadWaitsForADeliveryInProgress) {
  TestClient a(u"A", u"x");
  ASSERT_EQ(Register(a), 1);
  std::atomic<bool> inDelivery{false};
  std::atomic<bool> release{false};
  a.OnEventHook = [&](int) {
    inDelivery = true;
    testsupport::WaitUntil([&] { return release.load(); });
  };
  std::thread sender([&] { EXPECT_TRUE(SendEvent(EventBytes("g1", "A", 1))); });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return inDelivery.load(); }));

  std::atomic<bool> deleted{false};
  std::thread deleter([&] {
    m_mgr.DelClient(&a);
    deleted = true;
  });
  // Its line comes right before it waits for the delivery.
  EXPECT_TRUE(testsupport::WaitUntil([] { return TestLog::Contains(u"start delete client [A]"); }));
  EXPECT_FALSE(deleted.load());  // held up by the delivery
  std::shared_ptr<const CClient> record;
  EXPECT_TRUE(ClientMgrTestAccess::Find(m_mgr, u"A", &record));
  release = true;
  testsupport::Join(sender, "the delivery");
  testsupport::Join(deleter, "DelClient after the delivery");

  EXPECT_EQ(a.CallCount(), 2u);  // the delivery finished with its record
  EXPECT_FALSE(ClientMgrTestAccess::Find(m_mgr, u"A", &record));
}

}  // namespace
