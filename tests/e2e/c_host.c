/* A host written in C that uses PopMgrSub.dll as a host built by Microsoft's
 * compiler does: GetProcAddress for GetPopMgr, then every IPopMgr operation by
 * its slot index with __thiscall, and IPopMgrClient objects whose vtables are
 * laid out by hand. It follows the demo host's scenario and prints the same
 * callback lines, so scripts/demo.sh --host checks it against the peer. */
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <wchar.h>

/* On 32-bit x86 this convention passes the object in ecx and lets the callee pop the remaining
   arguments. Calls through the slots and the callbacks below both need it, since a mismatch would
   leave the stack pointer wrong. */
#define THISCALL __attribute__((thiscall))

/* IPopMgr slots. */
enum {
  /* The position is the slot index, from 0 here to 8 for kUninitStub, so entries must keep the
     order of the interface's vtable. */
  kDtor,
  kInitStub,
  kRegisterClient,
  kRegisterClientPb,
  kDelClient,
  kSendHello,
  kPostEventPb,
  kPostEvent,
  kUninitStub
};
typedef void*(THISCALL* DtorFn)(void* self, unsigned int flags);
typedef int(THISCALL* InitStubFn)(void* self, const wchar_t* name);
typedef int(THISCALL* RegisterClientFn)(void* self, void* client, const wchar_t* groupId,
                                        int priority, unsigned int intervalTime, const wchar_t* exe,
                                        const wchar_t* cmd, int lowLevel);
typedef int(THISCALL* ClientBytesFn)(void* self, void* client, const char* data, int length);
typedef void(THISCALL* ClientVoidFn)(void* self, void* client);
typedef int(THISCALL* ClientIntFn)(void* self, void* client);
typedef int(THISCALL* PostEventFn)(void* self, void* client, unsigned long event);
typedef void(THISCALL* VoidFn)(void* self);
typedef void*(__cdecl* GetPopMgrFn)(void);

/* The object's first word points to its vtable. The macro only fetches entry n, so the caller
   passes the object again as self. */
#define SLOT(obj, type, n) ((type)((*(void***)(obj))[n]))

/* IPopMgrClient, laid out by hand. */
typedef struct Client Client;
typedef struct ClientVtbl {
  void*(THISCALL* Dtor)(Client* self, unsigned int flags);
  int(THISCALL* GetId)(Client* self, wchar_t* buffer, int capacity);
  int(THISCALL* GetAgeStage)(Client* self, wchar_t* buffer, int capacity);
  int(THISCALL* OnEventData)(Client* self, const char* data, int length);
  int(THISCALL* OnEvent)(Client* self, int event);
} ClientVtbl;
/* vtbl must stay the first member, because a caller of the interface looks for the table pointer
   at offset 0. */
struct Client {
  const ClientVtbl* vtbl;
  const wchar_t* id;
  const char* name;
  const wchar_t* ageStage;
};

static HANDLE g_done;
/* Counted down by OnEventData only, not by OnEvent. The decrement is interlocked, so the count
   holds on whichever threads the callbacks run. */
static volatile LONG g_pending = 4;

/* The clients live on main's stack, so nothing is freed whatever the flags ask. */
static void* THISCALL ClientDtor(Client* self, unsigned int flags) {
  (void)flags;
  return self;
}
/* wcsncpy writes no terminator when the text is cut, so the last element is set by hand: "stage1"
   with capacity 5 gives "stag" and returns 4. A capacity of 0 or less leaves the buffer untouched. */
static int Copy(const wchar_t* text, wchar_t* buffer, int capacity) {
  if (capacity <= 0) return 0;
  wcsncpy(buffer, text, (size_t)capacity - 1);
  buffer[capacity - 1] = 0;
  return (int)wcslen(buffer);
}
static int THISCALL ClientGetId(Client* self, wchar_t* buffer, int capacity) {
  return Copy(self->id, buffer, capacity);
}
static int THISCALL ClientGetAgeStage(Client* self, wchar_t* buffer, int capacity) {
  return Copy(self->ageStage, buffer, capacity);
}
static int THISCALL ClientOnEvent(Client* self, int event) {
  printf("callback client=%s OnEvent event=%d thread=%lu\n", self->name, event,
         (unsigned long)GetCurrentThreadId());
  fflush(stdout);
  return 0;
}
static int THISCALL ClientOnEventData(Client* self, const char* data, int length) {
  int i;
  printf("callback client=%s OnEventData length=%d bytes=", self->name, length);
  /* Without the cast a byte such as 0xff would be sign-extended where char is signed and print as
     ffffffff. */
  for (i = 0; i < length; ++i) printf("%02x", (unsigned char)data[i]);
  printf("\n");
  fflush(stdout);
  /* Signalled after the line is printed and flushed, so main cannot report success ahead of the
     last callback's output. */
  if (InterlockedDecrement(&g_pending) == 0) SetEvent(g_done);
  return 0;
}
static const ClientVtbl kClientVtbl = {ClientDtor, ClientGetId, ClientGetAgeStage,
                                       ClientOnEventData, ClientOnEvent};

int main(void) {
  wchar_t path[MAX_PATH];
  wchar_t* slash;
  HMODULE library;
  GetPopMgrFn getPopMgr;
  void* stub;
  void* again;
  int ok;
  /* Both clients are locals, so they are removed from the stub before main returns. */
  Client news = {&kClientVtbl, L"demo.news", "demo.news", L"stage1"};
  Client update = {&kClientVtbl, L"demo.update", "demo.update", L"stage1"};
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
  /* The literals are split because a hex escape takes every hex digit that follows: "\x0a" joined
     to "demo" would swallow the d and e. */
  static const char kEvent[] =
      "\x0a\x0a"
      "demo.group"
      "\x12\x0b"
      "demo.update"
      "\x18\x2b";

  DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
  /* A result of MAX_PATH means the path was cut. The 16 covers the separator, the 13 characters of
     the name and its terminator: a slash at index 243 passes, one at 244 is refused. */
  if (n == 0 || n >= MAX_PATH || !(slash = wcsrchr(path, L'\\')) || slash - path + 16 >= MAX_PATH)
    return 1;
  wcscpy(slash + 1, L"PopMgrSub.dll");
  library = LoadLibraryW(path);
  if (!library) return 1;
  getPopMgr = (GetPopMgrFn)(void*)GetProcAddress(library, "GetPopMgr");
  if (!getPopMgr || !(stub = getPopMgr())) return 1;
  /* Created before a client is registered, so callbacks find the handle ready. It is manual-reset
     and stays set if they all finish before the wait. */
  g_done = CreateEventW(NULL, TRUE, FALSE, NULL);

  /* A second use returns the same stub; slot 0 leaves it alone. */
  again = getPopMgr();
  printf("host: second GetPopMgr same=%d\n", again == stub);
  printf("host: slot 0 returned=%d\n", SLOT(stub, DtorFn, kDtor)(stub, 1) != NULL);
  printf("host: InitStub(demo) = %d\n", SLOT(stub, InitStubFn, kInitStub)(stub, L"demo"));
  printf("host: RegisterClient(demo.news) = %d\n",
         SLOT(stub, RegisterClientFn, kRegisterClient)(stub, &news, L"demo.group", 10, 60,
                                                       L"news.exe", L"--show", 1));
  /* The subtraction drops the literal's terminating null, which is not part of the message. */
  printf("host: RegisterClientPb(demo.update) = %d\n",
         SLOT(stub, ClientBytesFn, kRegisterClientPb)(stub, &update, kRegister,
                                                      (int)sizeof kRegister - 1));
  printf("host: SendHello(demo.news) = %d\n", SLOT(stub, ClientIntFn, kSendHello)(stub, &news));
  printf("host: SendHello(demo.update) = %d\n", SLOT(stub, ClientIntFn, kSendHello)(stub, &update));
  printf("host: PostEvent(demo.news, 42) = %d\n",
         SLOT(stub, PostEventFn, kPostEvent)(stub, &news, 42));
  printf("host: PostEventPb(demo.update, 43) = %d\n",
         SLOT(stub, ClientBytesFn, kPostEventPb)(stub, &update, kEvent, (int)sizeof kEvent - 1));
  fflush(stdout);

  /* A timeout does not skip the teardown below; it only changes the final line and the exit code. */
  ok = WaitForSingleObject(g_done, 10000) == WAIT_OBJECT_0;
  printf(ok ? "host: every callback arrived\n" : "host: callbacks missing\n");
  SLOT(stub, ClientVoidFn, kDelClient)(stub, &news);
  SLOT(stub, ClientVoidFn, kDelClient)(stub, &update);
  SLOT(stub, ClientVoidFn, kDelClient)(stub, NULL); /* ignored */
  SLOT(stub, VoidFn, kUninitStub)(stub);            /* balances the second use */
  SLOT(stub, VoidFn, kUninitStub)(stub);            /* shuts down */
  printf("host: UninitStub returned\n");
  fflush(stdout);
  CloseHandle(g_done);
  FreeLibrary(library);
  /* Exit code 3 means missing callbacks or differing stub pointers, while 1 means the setup
     failed. The results printed above do not affect it. */
  return ok && again == stub ? 0 : 3;
}
