// What a C++ host writes with PopMgr/IPopMgr.h: a client derived from
// PopMgr::ClientBase and a call through every method of the stub. Compiled,
// not linked, by sdk_test.sh strict under -Wall -Wextra -pedantic -Werror;
// STRICT_WINDOWS_H includes <windows.h> first (MinGW only). STRICT_DELETE_STUB
// deletes the stub, which every compiler must refuse.
#if defined(STRICT_WINDOWS_H)
#include <windows.h>
#endif

#include "PopMgr/IPopMgr.h"

namespace {

class StrictClient : public PopMgr::ClientBase {
 public:
  int POPMGR_THISCALL GetId(PopMgrWChar* buffer, int capacity) override {
    if (capacity < 2) return 0;
    buffer[0] = 'a';
    buffer[1] = 0;
    return 1;
  }
  int POPMGR_THISCALL GetAgeStage(PopMgrWChar* buffer, int capacity) override {
    return GetId(buffer, capacity);
  }
  int POPMGR_THISCALL OnEventData(const char*, int) override { return 0; }
  int POPMGR_THISCALL OnEvent(int event) override { return event; }
};

}  // namespace

int StrictHost(PFN_GetPopMgr get);
int StrictHost(PFN_GetPopMgr get) {
  static const PopMgrWChar kName[] = {'h', 0};
  StrictClient client;
  PopMgr::IPopMgr* stub = get ? get() : GetPopMgr();
  if (!stub) return 0;
  int ok = stub->InitStub(kName);
  ok &= stub->RegisterClient(&client, kName, 1, 2u, kName, nullptr, 3);
  ok &= stub->RegisterClientPb(&client, "", 0);
  ok &= stub->SendHello(&client);
  ok &= stub->PostEventPb(&client, "", 0);
  ok &= stub->PostEvent(&client, 7ul);
  stub->DelClient(&client);
#if defined(STRICT_DELETE_STUB)
  delete stub;
#endif
  stub->UninitStub();
  return ok && POPMGR_VERSION >= 0x01000000;
}
