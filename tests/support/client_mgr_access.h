// The tests' view of the client registry's table: the friend that
// CClientMgr names, so that its lookups stay private to the library.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "registry/client_mgr.h"

namespace PopMgr {

class ClientMgrTestAccess {
 public:
  // True, with the registered record, when the key is registered.
  static bool Find(CClientMgr& mgr, std::u16string_view key, std::shared_ptr<const CClient>* out) {
    return mgr.FindClient(key, out);
  }
  // Puts a record in the table without sending anything; true when added.
  static bool Insert(CClientMgr& mgr, const std::u16string& key,
                     std::shared_ptr<const CClient> record) {
    return mgr.InsertIfAbsent(key, std::move(record), nullptr);
  }
};

}  // namespace PopMgr
