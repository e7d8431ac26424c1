/* A host compiled for Microsoft's ABI (clang --target=i686- or x86_64-pc-windows-msvc)
 * and linked by a Microsoft-compatible linker (lld-link, /SAFESEH as the
 * default) against PopMgrSub.lib, without any C runtime. It calls IPopMgr
 * through the tables of PopMgr/IPopMgrC.h and passes a client of its own.
 * The exit code is 0, or the number of the first check that failed. */
#include <stddef.h>

#include "PopMgr/IPopMgrC.h"

__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

_Static_assert(offsetof(IPopMgrVtbl, UninitStub) == POPMGR_SLOT_UNINIT_STUB * sizeof(void*),
               "IPopMgr slots");
_Static_assert(offsetof(IPopMgrClientVtbl, OnEvent) == POPMGR_CLIENT_SLOT_ON_EVENT * sizeof(void*),
               "IPopMgrClient slots");

typedef struct Client {
  IPopMgrClient base;
  struct Client* self;
  int asked;     /* GetId and GetAgeStage calls */
  int wrongSelf; /* calls whose `this` was not the object */
} Client;

static int Write(IPopMgrClient* object, PopMgrWChar* buffer, int capacity,
                 const PopMgrWChar* text) {
  Client* self = (Client*)object;
  int i = 0;
  if (self->self != self) self->wrongSelf++;
  self->asked++;
  while (text[i] && i < capacity - 1) {
    buffer[i] = text[i];
    ++i;
  }
  buffer[i] = 0;
  return i;
}
static void* POPMGR_C_THISCALL Dtor(IPopMgrClient* self, unsigned int flags) {
  (void)flags;
  return self;
}
static int POPMGR_C_THISCALL GetId(IPopMgrClient* self, PopMgrWChar* buffer, int capacity) {
  return Write(self, buffer, capacity, L"msvc.client");
}
static int POPMGR_C_THISCALL GetAgeStage(IPopMgrClient* self, PopMgrWChar* buffer, int capacity) {
  return Write(self, buffer, capacity, L"s1");
}
static int POPMGR_C_THISCALL OnEventData(IPopMgrClient* self, const char* data, int length) {
  (void)self, (void)data, (void)length;
  return 0;
}
static int POPMGR_C_THISCALL OnEvent(IPopMgrClient* self, int event) {
  (void)self, (void)event;
  return 0;
}
static const IPopMgrClientVtbl kVtbl = {Dtor, GetId, GetAgeStage, OnEventData, OnEvent};

static unsigned int Run(void) {
  Client client = {{&kVtbl}, 0, 0, 0};
  IPopMgr* stub = GetPopMgr();
  client.self = &client;
  if (!stub) return 1;
  if (GetPopMgr() != stub) return 2;
  if (stub->lpVtbl->InitStub(stub, L"msvc") != 1) return 3;
  if (stub->lpVtbl->RegisterClient(stub, &client.base, L"g", 1, 2, L"m.exe", 0, 3) != 1) return 4;
  if (client.asked != 2) return 5;
  if (stub->lpVtbl->SendHello(stub, &client.base) != 1) return 6;
  if (stub->lpVtbl->PostEvent(stub, &client.base, 9) != 1) return 7;
  stub->lpVtbl->DelClient(stub, &client.base);
  if (stub->lpVtbl->SendHello(stub, &client.base) != 0) return 8; /* removed */
  if (client.wrongSelf) return 9;
  stub->lpVtbl->UninitStub(stub);
  stub->lpVtbl->UninitStub(stub);
  return 0;
}

void __cdecl mainCRTStartup(void) { ExitProcess(Run()); }
