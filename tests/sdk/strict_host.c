/* What a C host writes with PopMgr/IPopMgrC.h: callbacks, a client table and
 * a call through every slot of the stub's table. Compiled, not linked, by
 * sdk_test.sh strict under -Wall -Wextra -pedantic -Werror; STRICT_WINDOWS_H
 * includes <windows.h> first (MinGW only). STRICT_CDECL_SLOT puts a function
 * without POPMGR_C_THISCALL into the client table, which x86 must refuse. */
#if defined(STRICT_WINDOWS_H)
#include <windows.h>
#endif

#include "PopMgr/IPopMgrC.h"

typedef struct StrictClient {
  IPopMgrClient base;
  int events;
} StrictClient;

POPMGR_C_THISCALL_BEGIN
static void* POPMGR_C_THISCALL DestructorSlot(IPopMgrClient* self, unsigned int flags) {
  (void)flags;
  return self;
}
static int POPMGR_C_THISCALL GetId(IPopMgrClient* self, PopMgrWChar* buffer, int capacity) {
  (void)self;
  if (capacity < 2) return 0;
  buffer[0] = 'a';
  buffer[1] = 0;
  return 1;
}
static int POPMGR_C_THISCALL GetAgeStage(IPopMgrClient* self, PopMgrWChar* buffer, int capacity) {
  return GetId(self, buffer, capacity);
}
static int POPMGR_C_THISCALL OnEventData(IPopMgrClient* self, const char* data, int length) {
  (void)self, (void)data, (void)length;
  return 0;
}
POPMGR_C_THISCALL_END

#if defined(STRICT_CDECL_SLOT)
static int OnEvent(IPopMgrClient* self, int event) {
#else
POPMGR_C_THISCALL_BEGIN
static int POPMGR_C_THISCALL OnEvent(IPopMgrClient* self, int event) {
#endif
  ((StrictClient*)self)->events++;
  return event;
}
#if !defined(STRICT_CDECL_SLOT)
POPMGR_C_THISCALL_END
#endif

static const IPopMgrClientVtbl kClientVtbl = {DestructorSlot, GetId, GetAgeStage, OnEventData,
                                              OnEvent};

int StrictHost(PFN_GetPopMgr get);
int StrictHost(PFN_GetPopMgr get) {
  static const PopMgrWChar kName[] = {'h', 0};
  StrictClient client = {{&kClientVtbl}, 0};
  IPopMgr* stub = get ? get() : GetPopMgr();
  int ok;
  if (!stub) return 0;
  ok = stub->lpVtbl->InitStub(stub, kName);
  ok &= stub->lpVtbl->RegisterClient(stub, &client.base, kName, 1, 2u, kName, 0, 3);
  ok &= stub->lpVtbl->RegisterClientPb(stub, &client.base, "", 0);
  ok &= stub->lpVtbl->SendHello(stub, &client.base);
  ok &= stub->lpVtbl->PostEventPb(stub, &client.base, "", 0);
  ok &= stub->lpVtbl->PostEvent(stub, &client.base, 7ul);
  stub->lpVtbl->DelClient(stub, &client.base);
  stub->lpVtbl->UninitStub(stub);
  (void)stub->lpVtbl->DestructorSlot;
  return ok && POPMGR_VERSION >= 0x01000000 && POPMGR_SLOT_COUNT == 9;
}
