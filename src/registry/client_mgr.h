// The client registry: one record per registered client of this host process,
// keyed by the id its IPopMgrClient reports. It sends the popup manager a
// Register frame when a client is added and an UnRegister frame when it is
// removed, relays the host's outgoing events and, as the channel's listener
// for route 1, hands incoming events to the client they name.
//
// The registry sends through the channel it is handed (the stub hands it the
// one it owns): a stub that is closing keeps its own channel while a fresh
// stub gets a new one. StopDelivery ends every callback for good.
//
// Locks: m_dispatchLock before m_clientsLock. m_clientsLock is taken only
// inside FindClient, InsertIfAbsent, Admit, the removal and PostEvent's copy
// of the record's texts; m_dispatchLock is held
// for a whole event delivery and by the removal, so a record is never taken
// out of the table while its client is being called. Both are re-entrant, so
// a callback on the working thread may register, post or delete clients.
//
// A record is never changed once it is in the table: a new age stage puts a
// new record in its place, so a record handed out is read without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "PopMgr/IPopMgr.h"
#include "base/locker.h"
#include "base/published.h"
#include "base/thread_annotations.h"
#include "channel/channel.h"
#include "ipc/ipc_message.h"

namespace PopMgr {

// The record of one registered client. Texts are 8-bit: host texts are
// converted with the ANSI code page, texts of a serialised message are kept.
// The table holds records as const.
struct CClient {
  IPopMgrClient* m_client = nullptr;  // the host's object; never owned
  std::string m_groupId;
  std::string m_id;
  std::string m_exe;
  std::string m_cmd;
  std::string m_ageStage;
  int32_t m_priority = 0;
  int32_t m_lowLevel = 0;
  uint32_t m_intervalTime = 0;
};

class CClientMgr : public IChannelListener {
 public:
  // Capacity in characters of the buffers handed to GetId and GetAgeStage.
  static constexpr int kClientTextCapacity = 260;

  // Sends through `channel`, which may be null (nothing is sent then) and
  // must outlive the registry's last send.
  explicit CClientMgr(IPopMgrChannel* channel);
  CClientMgr(const CClientMgr&) = delete;
  CClientMgr& operator=(const CClientMgr&) = delete;
  // Drops every record; no UnRegister is sent and no client is told.
  ~CClientMgr() override = default;

  // Route 1 frames of type 4 go to OnPopMgrToClientEvent; others are ignored.
  // Nothing thrown on the way (by a host callback either) leaves it.
  void OnChannelMessage(const IPC::Message& frame) override;
  int GetRouteId() override { return IPC::ROUTING_CONFIG_CENTER_STUB; }

  // From now on no host callback is made, not even the rest of a delivery in
  // progress; a delivery that already made its call may still be returning.
  void StopDelivery() { m_delivering.store(false, std::memory_order_seq_cst); }

  // A null name is ignored.
  void SetStubName(const char16_t* name);
  std::u16string StubName() const;

  // 1 when the Register frame was queued; 0 when refused, a duplicate with
  // the same age stage, or not queued.
  [[nodiscard]] int RegisterClient(IPopMgrClient* client, const PopMgrWChar* groupId, int priority,
                                   uint32_t intervalTime, const PopMgrWChar* exe,
                                   const PopMgrWChar* cmd, int lowLevel);
  // Registers from a serialised Register and forwards those bytes unchanged.
  [[nodiscard]] int RegisterClientPb(IPopMgrClient* client, const char* data, int length);
  void DelClient(IPopMgrClient* client);

  [[nodiscard]] int SendHello(IPopMgrClient* client);
  // Forwards the host's bytes as a type-3 frame without looking at them.
  [[nodiscard]] int PostEventPb(IPopMgrClient* client, const char* data, int length);
  [[nodiscard]] int PostEvent(IPopMgrClient* client, unsigned long event);

 private:
  // The tests' view of the table (tests/support/client_mgr_access.h).
  friend class ClientMgrTestAccess;

  // True, with the registered record, when the key is registered.
  [[nodiscard]] bool FindClient(std::u16string_view key, std::shared_ptr<const CClient>* out);
  // True when added; false, table unchanged, with the registered record, when
  // the key was present.
  [[nodiscard]] bool InsertIfAbsent(const std::u16string& key,
                                    std::shared_ptr<const CClient> record,
                                    std::shared_ptr<const CClient>* existing);
  // A route-0 frame (stub name, bytes) handed to the channel: PostFrame's result.
  [[nodiscard]] int SendFrame(uint32_t type, const std::string& bytes);

  void OnPopMgrToClientEvent(const IPC::Message& frame);
  // Sends the Register built from `record` and logs the start line.
  [[nodiscard]] int SendRegister(const std::u16string& key, const CClient& record);
  // Adds `*record` under `key`, in one step under the table lock. A key
  // registered with another age stage gets a copy of its registered record
  // with `*record`'s age stage in place of that record, and `*record` becomes
  // the copy. False, table unchanged, for a key registered with the same age
  // stage. Logs the duplicate lines.
  [[nodiscard]] bool Admit(const std::u16string& key, std::shared_ptr<const CClient>* record);

  bool Delivering() const { return m_delivering.load(std::memory_order_seq_cst); }

  IPopMgrChannel* const m_channel;
  std::atomic<bool> m_delivering{true};
  _BaseModule::CCriticalSection m_dispatchLock POPMGR_ACQUIRED_BEFORE(m_clientsLock);
  _BaseModule::CCriticalSection m_clientsLock;
  std::map<std::u16string, std::shared_ptr<const CClient>, std::less<>> m_clients
      POPMGR_GUARDED_BY(m_clientsLock);
  // The stub name is set by InitStub while host threads may already send.
  // Every name set stays until the registry goes, so that a sender reads
  // the current one without a lock.
  _BaseModule::CPublishedT<const std::u16string> m_stubName;
};

// The text a host callback writes into a zero-filled buffer of 260
// characters, read up to its terminator (or the buffer's end). False, with
// one log line, when an exception escaped the callback.
bool AskClientId(IPopMgrClient* client, std::u16string* id);
bool AskClientAgeStage(IPopMgrClient* client, std::u16string* ageStage);

}  // namespace PopMgr
