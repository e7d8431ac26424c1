/* A host compiled for Microsoft's ABI (clang --target=i686-pc-windows-msvc)
 * and linked by a Microsoft-compatible linker (lld-link, /SAFESEH as the
 * default) against PopMgrSub.lib, without any C runtime. It calls IPopMgr by
 * slot index with __thiscall and passes a client whose vtable it lays out by
 * hand. The exit code is 0, or the number of the first check that failed. */

__declspec(dllimport) void* __cdecl GetPopMgr(void);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

typedef unsigned short wchar16;

typedef struct Client Client;
typedef struct ClientVtbl {
  void*(__thiscall* Dtor)(Client* self, unsigned int flags);
  int(__thiscall* GetId)(Client* self, wchar16* buffer, int capacity);
  int(__thiscall* GetAgeStage)(Client* self, wchar16* buffer, int capacity);
  int(__thiscall* OnEventData)(Client* self, const char* data, int length);
  int(__thiscall* OnEvent)(Client* self, int event);
} ClientVtbl;
struct Client {
  const ClientVtbl* vtbl;
  Client* self;
  int asked;     /* GetId and GetAgeStage calls */
  int wrongSelf; /* calls whose `this` was not the object */
};

static int __thiscall Write(Client* self, wchar16* buffer, int capacity, const wchar16* text) {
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
static void* __thiscall Dtor(Client* self, unsigned int flags) {
  (void)flags;
  return self;
}
static int __thiscall GetId(Client* self, wchar16* buffer, int capacity) {
  return Write(self, buffer, capacity, (const wchar16*)L"msvc.client");
}
static int __thiscall GetAgeStage(Client* self, wchar16* buffer, int capacity) {
  return Write(self, buffer, capacity, (const wchar16*)L"s1");
}
static int __thiscall OnEventData(Client* self, const char* data, int length) {
  (void)self, (void)data, (void)length;
  return 0;
}
static int __thiscall OnEvent(Client* self, int event) {
  (void)self, (void)event;
  return 0;
}
static const ClientVtbl kVtbl = {Dtor, GetId, GetAgeStage, OnEventData, OnEvent};

typedef int(__thiscall* InitStubFn)(void* self, const wchar16* name);
typedef int(__thiscall* RegisterClientFn)(void* self, Client* client, const wchar16* groupId,
                                          int priority, unsigned int intervalTime,
                                          const wchar16* exe, const wchar16* cmd, int lowLevel);
typedef int(__thiscall* ClientIntFn)(void* self, Client* client);
typedef void(__thiscall* ClientVoidFn)(void* self, Client* client);
typedef int(__thiscall* PostEventFn)(void* self, Client* client, unsigned long event);
typedef void(__thiscall* VoidFn)(void* self);

#define SLOT(obj, type, n) ((type)((*(void***)(obj))[n]))

static unsigned int Run(void) {
  Client client = {&kVtbl, 0, 0, 0};
  void* stub = GetPopMgr();
  client.self = &client;
  if (!stub) return 1;
  if (GetPopMgr() != stub) return 2;
  if (SLOT(stub, InitStubFn, 1)(stub, (const wchar16*)L"msvc") != 1) return 3;
  if (SLOT(stub, RegisterClientFn, 2)(stub, &client, (const wchar16*)L"g", 1, 2,
                                      (const wchar16*)L"m.exe", 0, 3) != 1)
    return 4;
  if (client.asked != 2) return 5;
  if (SLOT(stub, ClientIntFn, 5)(stub, &client) != 1) return 6;
  if (SLOT(stub, PostEventFn, 7)(stub, &client, 9) != 1) return 7;
  SLOT(stub, ClientVoidFn, 4)(stub, &client);
  if (SLOT(stub, ClientIntFn, 5)(stub, &client) != 0) return 8; /* removed */
  if (client.wrongSelf) return 9;
  SLOT(stub, VoidFn, 8)(stub);
  SLOT(stub, VoidFn, 8)(stub);
  return 0;
}

void __cdecl mainCRTStartup(void) { ExitProcess(Run()); }
