#include "registry/client_mgr.h"

#include <string_view>
#include <utility>

#include "common/pb/popinteract.pb.h"
#include "base/guard.h"
#include "logging/smart_log.h"
#include "platform/codepage.h"
#include "platform/host_call.h"
#include "text/text.h"

namespace PopMgr {

using _BaseModule::CAutoLocker;

// The casts between PopMgrWChar and char16_t buffers below depend on equal size.
static_assert(sizeof(PopMgrWChar) == sizeof(char16_t), "host wide text is UTF-16");

namespace {

// "已经注册, 但是agestage不匹配，strAgeStage=%s, strAgeOld=%s" in code page 936.
#define POPMGR_AGESTAGE_MISMATCH_936                   \
  "\xd2\xd1\xbe\xad\xd7\xa2\xb2\xe1, \xb5\xab\xca\xc7" \
  "agestage\xb2\xbb\xc6\xa5\xc5\xe4\xa3\xac"           \
  "strAgeStage=%s, strAgeOld=%s"

// Calls one of the host's callbacks, named `callback` in the log, through
// `call`. An exception that escapes it ends here with one log line: the
// callback has failed, and so has what the library was doing with it.
bool CallClient(const char16_t* callback, void (*call)(void*), void* context) noexcept {
  bool returned = false;
  try {
    returned = plat::CallHost(call, context);
  } catch (...) {
  }
  if (!returned) {
    _BaseModule::CallNoThrow([&] {
      SmartLogW(u"client callback %s threw an exception", std::u16string_view(callback));
    });
  }
  return returned;
}

// The calls of the host's callbacks, each a function of its own: a fault in
// one shows by its name in a backtrace.
struct TextRequest {
  IPopMgrClient* client;
  PopMgrWChar* buffer;
};

void AskId(void* context) {
  const TextRequest* const request = static_cast<const TextRequest*>(context);
  request->client->GetId(request->buffer, CClientMgr::kClientTextCapacity);
}

void AskAgeStage(void* context) {
  const TextRequest* const request = static_cast<const TextRequest*>(context);
  request->client->GetAgeStage(request->buffer, CClientMgr::kClientTextCapacity);
}

struct Delivery {
  IPopMgrClient* client;
  int type;
  const std::string* bytes;
};

void DeliverEvent(void* context) {
  const Delivery* const delivery = static_cast<const Delivery*>(context);
  delivery->client->OnEvent(delivery->type);
}

void DeliverEventData(void* context) {
  const Delivery* const delivery = static_cast<const Delivery*>(context);
  delivery->client->OnEventData(delivery->bytes->data(), static_cast<int>(delivery->bytes->size()));
}

bool AskText(IPopMgrClient* client, bool ageStage, std::u16string* text) {
  PopMgrWChar buffer[CClientMgr::kClientTextCapacity] = {};
  TextRequest request{client, buffer};
  const bool returned = ageStage ? CallClient(u"GetAgeStage", AskAgeStage, &request)
                                 : CallClient(u"GetId", AskId, &request);
  if (!returned) return false;
  size_t length = 0;
  while (length < CClientMgr::kClientTextCapacity && buffer[length] != 0) ++length;
  text->assign(reinterpret_cast<const char16_t*>(buffer), length);
  return true;
}

std::string ToAnsi(const std::u16string& text) { return plat::WideToAnsi(text); }

// The id a host callback writes into a zero-filled buffer of 260 characters,
// kept in that buffer: the lookups of the outgoing operations copy nothing.
class ClientIdText {
 public:
  explicit ClientIdText(IPopMgrClient* client) {
    TextRequest request{client, m_buffer};
    m_returned = CallClient(u"GetId", AskId, &request);
    while (m_returned && m_length < CClientMgr::kClientTextCapacity && m_buffer[m_length] != 0)
      ++m_length;
  }
  // False when GetId threw: there is no id.
  bool returned() const { return m_returned; }
  std::u16string_view view() const {
    return std::u16string_view(reinterpret_cast<const char16_t*>(m_buffer), m_length);
  }

 private:
  PopMgrWChar m_buffer[CClientMgr::kClientTextCapacity] = {};
  bool m_returned = false;
  size_t m_length = 0;
};

}  // namespace

bool AskClientId(IPopMgrClient* client, std::u16string* id) { return AskText(client, false, id); }
bool AskClientAgeStage(IPopMgrClient* client, std::u16string* ageStage) {
  return AskText(client, true, ageStage);
}

CClientMgr::CClientMgr(IPopMgrChannel* channel) : m_channel(channel) {
  (void)m_stubName.Publish(std::make_unique<const std::u16string>());
}

void CClientMgr::SetStubName(const char16_t* name) {
  if (name) (void)m_stubName.Publish(std::make_unique<const std::u16string>(name));
}

std::u16string CClientMgr::StubName() const { return *m_stubName.Get(); }

bool CClientMgr::FindClient(std::u16string_view key, std::shared_ptr<const CClient>* out) {
  CAutoLocker lock(&m_clientsLock);
  // The map's transparent comparison accepts the view directly, without building a string for the
  // lookup.
  auto it = m_clients.find(key);
  if (it == m_clients.end()) return false;
  *out = it->second;
  return true;
}

// An entry already present is not overwritten. The record passed in may have been moved from even
// then, so the registered one is read from the table; a null `existing` skips that.
bool CClientMgr::InsertIfAbsent(const std::u16string& key, std::shared_ptr<const CClient> record,
                                std::shared_ptr<const CClient>* existing) {
  CAutoLocker lock(&m_clientsLock);
  auto result = m_clients.emplace(key, std::move(record));
  if (!result.second && existing) *existing = result.first->second;
  return result.second;
}

int CClientMgr::SendFrame(uint32_t type, const std::string& bytes) {
  IPC::Message frame(IPC::ROUTING_CONFIG_CENTER, type, IPC::kFramePriority);
  // An item that cannot be appended is left out; the frame goes as it is.
  (void)frame.AppendWideString(*m_stubName.Get());
  (void)frame.AppendString(bytes);
  return m_channel ? m_channel->PostFrame(frame) : 0;
}

bool CClientMgr::Admit(const std::u16string& key, std::shared_ptr<const CClient>* record) {
  std::shared_ptr<const CClient> replaced;  // stays null for the same age stage
  {
    CAutoLocker lock(&m_clientsLock);
    auto result = m_clients.emplace(key, *record);
    if (result.second) return true;
    std::shared_ptr<const CClient>& entry = result.first->second;
    // Only the age stage is taken over. If a client registered with priority 1 and stage "a"
    // registers again with priority 5 and stage "b", the entry becomes priority 1 with stage "b",
    // and the host pointer also stays the first one.
    if (entry->m_ageStage != (*record)->m_ageStage) {
      auto restaged = std::make_shared<CClient>(*entry);
      restaged->m_ageStage = (*record)->m_ageStage;
      // The old record is kept alive so that its age stage can be logged after the lock is
      // released. The entry must be set before the move below empties `restaged`.
      replaced = std::exchange(entry, restaged);
      *record = std::move(restaged);
    }
  }
  if (!replaced) {
    SmartLogW(u"已经注册");
    return false;
  }
  // The format expects the new age stage first, then the old one.
  SmartLogA(POPMGR_AGESTAGE_MISMATCH_936, (*record)->m_ageStage, replaced->m_ageStage);
  return true;
}

// The key serves only the log line; the id that is sent comes from the record. No lock is needed
// to read it, because admitted records do not change.
int CClientMgr::SendRegister(const std::u16string& key, const CClient& record) {
  PopMgrPb::Register message;
  message.set_groupid(record.m_groupId);
  message.set_id(record.m_id);
  message.set_priority(record.m_priority);
  message.set_exe(record.m_exe);
  message.set_cmd(record.m_cmd);
  message.set_lowlevel(record.m_lowLevel);
  message.set_intervaltime(record.m_intervalTime);
  message.set_agestage(record.m_ageStage);
  std::string bytes;
  if (!message.SerializeToString(&bytes)) {
    SmartLogW(u"pb serialize fail");
    return 0;
  }
  const int result = SendFrame(IPC::MSG_TYPE_REGISTER, bytes);
  SmartLogW(u"start register client [%s] = %d", key, result);
  return result;
}

int CClientMgr::RegisterClient(IPopMgrClient* client, const PopMgrWChar* groupId, int priority,
                               uint32_t intervalTime, const PopMgrWChar* exe,
                               const PopMgrWChar* cmd, int lowLevel) {
  if (!client || !groupId) return 0;
  std::u16string key, ageStage;
  if (!AskClientId(client, &key) || !AskClientAgeStage(client, &ageStage)) return 0;

  auto record = std::make_shared<CClient>();
  record->m_client = client;
  record->m_id = ToAnsi(key);
  record->m_groupId = ToAnsi(HostText(groupId));
  record->m_priority = priority;
  record->m_exe = ToAnsi(HostText(exe));
  record->m_cmd = ToAnsi(HostText(cmd));
  record->m_lowLevel = lowLevel;
  record->m_intervalTime = intervalTime;
  record->m_ageStage = ToAnsi(ageStage);

  std::shared_ptr<const CClient> admitted = std::move(record);
  if (!Admit(key, &admitted)) return 0;
  return SendRegister(key, *admitted);
}

int CClientMgr::RegisterClientPb(IPopMgrClient* client, const char* data, int length) {
  if (!client || !data || length <= 0) return 0;
  PopMgrPb::Register message;
  if (!message.ParseFromArray(data, length)) return 0;
  std::u16string key;
  if (!AskClientId(client, &key)) return 0;

  auto record = std::make_shared<CClient>();
  record->m_client = client;
  record->m_groupId = message.groupid();
  record->m_id = message.id();
  record->m_priority = message.priority();
  record->m_cmd = message.cmd();
  record->m_exe = message.exe();
  record->m_lowLevel = message.lowlevel();
  record->m_intervalTime = message.intervaltime();
  record->m_ageStage = message.agestage();

  std::shared_ptr<const CClient> admitted = std::move(record);
  if (!Admit(key, &admitted)) return 0;
  const int result = SendFrame(IPC::MSG_TYPE_REGISTER, std::string(data, length));
  SmartLogW(u"pb start register client [%s] = %d", key, result);
  return result;
}

void CClientMgr::DelClient(IPopMgrClient* client) {
  if (!client) return;
  std::u16string key, ageStage;
  if (!AskClientId(client, &key)) return;
  std::shared_ptr<const CClient> record;
  if (!FindClient(key, &record)) return;
  if (!AskClientAgeStage(client, &ageStage)) return;
  if (ToAnsi(ageStage) != record->m_ageStage) {
    SmartLogW(u"delete client [%s]  fail agestage not match", key);
    return;
  }

  PopMgrPb::UnRegister message;
  message.set_groupid(record->m_groupId);
  message.set_id(record->m_id);
  message.set_agestage(record->m_ageStage);
  std::string bytes;
  if (!message.SerializeToString(&bytes)) {
    SmartLogW(u"pb DelClient serialize fail");
    return;
  }
  // The record goes whether or not the UnRegister was queued.
  (void)SendFrame(IPC::MSG_TYPE_UNREGISTER, bytes);
  SmartLogW(u"start delete client [%s]", key);

  // Waits for a delivery in progress. Only this record goes: a newer one
  // registered under the key meanwhile stays.
  CAutoLocker dispatch(&m_dispatchLock);
  CAutoLocker clients(&m_clientsLock);
  auto it = m_clients.find(key);
  if (it != m_clients.end() && it->second == record) m_clients.erase(it);
}

int CClientMgr::SendHello(IPopMgrClient* client) {
  if (!client) return 0;
  const ClientIdText id(client);
  std::shared_ptr<const CClient> record;
  if (!id.returned() || !FindClient(id.view(), &record)) return 0;
  PopMgrPb::HelloToPopMgr message;
  message.set_groupid(record->m_groupId);
  message.set_id(record->m_id);
  std::string bytes;
  if (!message.SerializeToString(&bytes)) return 0;
  SmartLogA("groupid=%s, businessid=%s, send hello", record->m_groupId, record->m_id);
  return SendFrame(IPC::MSG_TYPE_HELLO, bytes);
}

int CClientMgr::PostEventPb(IPopMgrClient* client, const char* data, int length) {
  if (!client || !data || length <= 0) return 0;
  const ClientIdText id(client);
  std::shared_ptr<const CClient> record;
  if (!id.returned() || !FindClient(id.view(), &record)) return 0;
  return SendFrame(IPC::MSG_TYPE_CLIENT_TO_POPMGR_EVENT, std::string(data, length));
}

int CClientMgr::PostEvent(IPopMgrClient* client, unsigned long event) {
  if (!client) return 0;
  const ClientIdText id(client);
  if (!id.returned()) return 0;
  const std::u16string_view key = id.view();
  // An unsigned long is 32 bits on Windows; its bits go into the signed field.
  const uint32_t number = static_cast<uint32_t>(event);
  PopMgrPb::ClientToPopMgrEvent message;
  {
    // The texts are copied under the table's lock rather than the record
    // shared: its use count is one more cache line that every host thread
    // would write.
    CAutoLocker lock(&m_clientsLock);
    auto it = m_clients.find(key);
    if (it == m_clients.end()) return 0;
    message.set_groupid(it->second->m_groupId);
    message.set_id(it->second->m_id);
  }
  message.set_type(static_cast<int32_t>(number));
  std::string bytes;
  if (!message.SerializeToString(&bytes)) return 0;
  SmartLogW(u"post event to popmgr client=%s, event=%lu", key, static_cast<unsigned long>(number));
  return SendFrame(IPC::MSG_TYPE_CLIENT_TO_POPMGR_EVENT, bytes);
}

void CClientMgr::OnChannelMessage(const IPC::Message& frame) {
  if (frame.type() != IPC::MSG_TYPE_POPMGR_TO_CLIENT_EVENT) return;
  try {
    OnPopMgrToClientEvent(frame);
  } catch (...) {
    // The rest of this delivery is dropped; the next frame is handled as usual.
  }
}

void CClientMgr::OnPopMgrToClientEvent(const IPC::Message& frame) {
  // An item that cannot be read stays empty.
  std::u16string addressedStub;
  std::string bytes;
  IPC::PayloadReader reader(frame);
  if (reader.NextWideString(&addressedStub)) (void)reader.NextString(&bytes);

  PopMgrPb::PopMgrToClientEvent message;
  if (!message.ParseFromString(bytes)) {
    SmartLogW(u"OnPopMgrToClientEvent parse pb fail");
    return;
  }
  const std::u16string key = plat::AnsiToWide(message.id());

  CAutoLocker dispatch(&m_dispatchLock);
  if (!Delivering()) {
    SmartLogW(u"OnPopMgrToClientEvent strId=%s dropped, stub stopped", key);
    return;
  }
  std::shared_ptr<const CClient> record;
  if (!FindClient(key, &record)) {
    SmartLogW(u"OnPopMgrToClientEvent strId=%s find client fail", key);
    return;
  }
  IPopMgrClient* const client = record->m_client;
  Delivery delivery{client, message.type(), &bytes};
  // An OnEvent that threw has failed: no OnEventData for this event.
  if (!CallClient(u"OnEvent", DeliverEvent, &delivery)) return;
  // OnEvent may have deleted the client (and the host its object with it),
  // or stopped the stub: OnEventData goes only to a host object that is
  // still registered under the key, while delivery goes on.
  std::shared_ptr<const CClient> still;
  if (Delivering() && FindClient(key, &still) && still->m_client == client &&
      !CallClient(u"OnEventData", DeliverEventData, &delivery))
    return;
  SmartLogW(u"stub[%s] receive: stub=%s, ids=%s, eventid=%d", StubName(), addressedStub, key,
            message.type());
}

}  // namespace PopMgr
