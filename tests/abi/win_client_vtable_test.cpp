// The library's C++ code calls an IPopMgrClient whose vtable was laid out by
// hand in C, as a host built by Microsoft's compiler lays it out.
#include <gtest/gtest.h>

#include <string>

#include "abi/c_objects.h"
#include "channel/channel.h"
#include "common/pb/popinteract.pb.h"
#include "registry/client_mgr.h"
#include "support/client_mgr_access.h"
#include "support/frame.h"

namespace {

TEST(ClientSlots, RegistryCallsAHandMadeClientThroughItsDeclaration) {
  CClientObj* object = c_client_new(L"A", L"x");
  ASSERT_NE(object, nullptr);
  IPopMgrClient* client = reinterpret_cast<IPopMgrClient*>(object);
  const CClientLog* log = c_client_log(object);
  {
    PopMgr::CClientMgr mgr(PopMgr::CChannel::Instance());
    mgr.SetStubName(u"abc");
    EXPECT_EQ(mgr.RegisterClient(client, L"g", 1, 2, nullptr, nullptr, 3), 1);
    EXPECT_EQ(std::string(log->calls), "IA");
    EXPECT_EQ(log->lastCapacity, 260);
    EXPECT_EQ(log->bufferNotZeroed, 0);
    std::shared_ptr<const PopMgr::CClient> record;
    ASSERT_TRUE(PopMgr::ClientMgrTestAccess::Find(mgr, u"A", &record));
    EXPECT_EQ(record->m_ageStage, "x");

    PopMgrPb::PopMgrToClientEvent event;
    event.set_id("A");
    event.set_type(-9);
    const std::string bytes = event.SerializeAsString();
    mgr.OnChannelMessage(testsupport::MakeFrame(
        IPC::ROUTING_CONFIG_CENTER_STUB, IPC::MSG_TYPE_POPMGR_TO_CLIENT_EVENT, u"abc", bytes));
    EXPECT_EQ(std::string(log->calls), "IAED");
    EXPECT_EQ(log->lastEvent, -9);
    ASSERT_EQ(log->lastLength, static_cast<int>(bytes.size()));
    EXPECT_EQ(std::string(log->lastData, bytes.size()), bytes);

    // Straight through the public declaration, slot by slot.
    EXPECT_EQ(client->OnEvent(5), 0);
    EXPECT_EQ(client->OnEventData("xyz", 3), 0);
    wchar_t id[8] = {};
    EXPECT_EQ(client->GetId(id, 8), 1);
    EXPECT_EQ(std::wstring(id), L"A");
    EXPECT_EQ(log->lastEvent, 5);
    EXPECT_EQ(log->lastLength, 3);

    mgr.DelClient(client);
    EXPECT_FALSE(PopMgr::ClientMgrTestAccess::Find(mgr, u"A", &record));
    EXPECT_EQ(std::string(log->calls), "IAEDEDIIA");
    EXPECT_EQ(log->wrongSelf, 0);  // `this` arrived in ECX every time
  }
  c_client_free(object);
  PopMgr::CChannel::DestroyInstance();
}

}  // namespace
