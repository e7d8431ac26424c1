/* A host written in C with PopMgr/IPopMgrC.h, linked against the import
 * library. It registers two clients (one with RegisterClient, one with a
 * serialised Register), says hello for both, posts one event for each, prints
 * every callback and shuts the stub down.
 *
 * Run it beside popmgr-peer.exe --hello-event 7 --echo-events: each client
 * then receives event 7 and the event it posted. Exit code 0 when all four
 * events arrived within 10 seconds. */
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

#include "PopMgr/IPopMgrC.h"

/* The host's client: the interface first, then its own data. */
typedef struct DemoClient {
  IPopMgrClient base;
  const wchar_t* id;
  const char* name;
  const wchar_t* ageStage;
} DemoClient;

static HANDLE g_done;
static volatile LONG g_pending = 4;

static int Copy(const wchar_t* text, PopMgrWChar* buffer, int capacity) {
  if (capacity <= 0) return 0;
  wcsncpy(buffer, text, (size_t)capacity - 1);
  buffer[capacity - 1] = 0;
  return (int)wcslen(buffer);
}
/* The callbacks are __thiscall on x86; the BEGIN/END pair keeps GCC's
 * -pedantic from warning about that. */
POPMGR_C_THISCALL_BEGIN
static void* POPMGR_C_THISCALL DestructorSlot(IPopMgrClient* self, unsigned int flags) {
  (void)flags;
  return self;
}
static int POPMGR_C_THISCALL GetId(IPopMgrClient* self, PopMgrWChar* buffer, int capacity) {
  return Copy(((DemoClient*)self)->id, buffer, capacity);
}
static int POPMGR_C_THISCALL GetAgeStage(IPopMgrClient* self, PopMgrWChar* buffer, int capacity) {
  return Copy(((DemoClient*)self)->ageStage, buffer, capacity);
}
static int POPMGR_C_THISCALL OnEvent(IPopMgrClient* self, int event) {
  printf("callback client=%s OnEvent event=%d thread=%lu\n", ((DemoClient*)self)->name, event,
         (unsigned long)GetCurrentThreadId());
  fflush(stdout);
  return 0;
}
static int POPMGR_C_THISCALL OnEventData(IPopMgrClient* self, const char* data, int length) {
  int i;
  printf("callback client=%s OnEventData length=%d bytes=", ((DemoClient*)self)->name, length);
  for (i = 0; i < length; ++i) printf("%02x", (unsigned char)data[i]);
  printf("\n");
  fflush(stdout);
  if (InterlockedDecrement(&g_pending) == 0) SetEvent(g_done);
  return 0;
}
POPMGR_C_THISCALL_END
static const IPopMgrClientVtbl kClientVtbl = {DestructorSlot, GetId, GetAgeStage, OnEventData,
                                              OnEvent};

int main(void) {
  DemoClient news = {{&kClientVtbl}, L"demo.news", "demo.news", L"stage1"};
  DemoClient update = {{&kClientVtbl}, L"demo.update", "demo.update", L"stage1"};
  /* Register{groupid "demo.group", id "demo.update", priority 5, exe "update.exe",
   * intervaltime 120, agestage "stage1"} and ClientToPopMgrEvent{groupid, id, type 43}. */
  static const char kRegister[] =
      "\x0a\x0a"
      "demo.group"
      "\x12\x0b"
      "demo.update"
      "\x18\x05"
      "\x22\x0a"
      "update.exe"
      "\x38\x78"
      "\x42\x06"
      "stage1";
  static const char kEvent[] =
      "\x0a\x0a"
      "demo.group"
      "\x12\x0b"
      "demo.update"
      "\x18\x2b";
  IPopMgr* stub;
  int ok;

  printf("host: headers %s\n", POPMGR_VERSION_STRING);
  stub = GetPopMgr();
  if (!stub) return 1;
  g_done = CreateEventW(NULL, TRUE, FALSE, NULL);
  printf("host: InitStub(demo) = %d\n", stub->lpVtbl->InitStub(stub, L"demo"));
  printf("host: RegisterClient(demo.news) = %d\n",
         stub->lpVtbl->RegisterClient(stub, &news.base, L"demo.group", 10, 60, L"news.exe",
                                      L"--show", 1));
  printf("host: RegisterClientPb(demo.update) = %d\n",
         stub->lpVtbl->RegisterClientPb(stub, &update.base, kRegister, (int)sizeof kRegister - 1));
  printf("host: SendHello(demo.news) = %d\n", stub->lpVtbl->SendHello(stub, &news.base));
  printf("host: SendHello(demo.update) = %d\n", stub->lpVtbl->SendHello(stub, &update.base));
  printf("host: PostEvent(demo.news, 42) = %d\n", stub->lpVtbl->PostEvent(stub, &news.base, 42));
  printf("host: PostEventPb(demo.update, 43) = %d\n",
         stub->lpVtbl->PostEventPb(stub, &update.base, kEvent, (int)sizeof kEvent - 1));
  fflush(stdout);

  ok = WaitForSingleObject(g_done, 10000) == WAIT_OBJECT_0;
  printf(ok ? "host: every callback arrived\n" : "host: callbacks missing\n");
  stub->lpVtbl->DelClient(stub, &news.base);
  stub->lpVtbl->DelClient(stub, &update.base);
  stub->lpVtbl->UninitStub(stub); /* balances GetPopMgr: the stub shuts down */
  printf("host: UninitStub returned\n");
  fflush(stdout);
  CloseHandle(g_done);
  return ok ? 0 : 3;
}
