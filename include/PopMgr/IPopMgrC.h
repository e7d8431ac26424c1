/*
 * Public interface of PopMgrSub.dll for hosts written in C.
 *
 * The same objects as IPopMgr.h, as C structs: an interface pointer points at
 * a struct whose first member is the virtual table, and every function of a
 * table takes the object as its first argument (__thiscall on x86; x86-64 has
 * one calling convention):
 *
 *   IPopMgr* stub = GetPopMgr();
 *   stub->lpVtbl->InitStub(stub, L"myhost");
 *
 * A client is a struct of the host's own whose first member is an
 * IPopMgrClient, with lpVtbl pointing at a table of the host's functions;
 * slot 0 (DestructorSlot) is never called by the stub but must not be null.
 * The functions are POPMGR_C_THISCALL; with GCC's -pedantic, define them
 * between POPMGR_C_THISCALL_BEGIN and POPMGR_C_THISCALL_END:
 *
 *   POPMGR_C_THISCALL_BEGIN
 *   static int POPMGR_C_THISCALL OnEvent(IPopMgrClient* self, int event) { ... }
 *   POPMGR_C_THISCALL_END
 *
 * The rules on threads, callbacks, frames and integrity levels, what each
 * operation returns and the protocol-buffer messages of the ...Pb operations
 * are those of IPopMgr.h; each slot below says it in short. A callback must
 * not let an exception (RaiseException) escape: IPopMgr.h, "Exceptions".
 */
#ifndef POPMGR_IPOPMGR_C_H
#define POPMGR_IPOPMGR_C_H

#ifdef __cplusplus
#error "IPopMgrC.h is for C hosts; C++ hosts include PopMgr/IPopMgr.h"
#endif
#if !defined(_WIN32) || \
    (!defined(_M_IX86) && !defined(__i386__) && !defined(_M_X64) && !defined(__x86_64__))
#error "PopMgrSub.dll is built for x86 and x86-64: build this host for one of them"
#endif

#include "PopMgrVersion.h"

#if defined(_MSC_VER) && defined(_M_IX86)
#define POPMGR_C_THISCALL __thiscall
#elif defined(__i386__)
#define POPMGR_C_THISCALL __attribute__((thiscall))
#else
#define POPMGR_C_THISCALL
#endif
/* GCC's -pedantic warns about thiscall on anything but a C++ member, which in
   C is every use. Between POPMGR_C_THISCALL_BEGIN and POPMGR_C_THISCALL_END
   (the tables below; a host's callback definitions) GCC's -Wattributes is
   off; the attribute still applies. Empty for other compilers and x86-64. */
#if defined(__GNUC__) && defined(__i386__)
#define POPMGR_C_THISCALL_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wattributes\"")
#define POPMGR_C_THISCALL_END _Pragma("GCC diagnostic pop")
#else
#define POPMGR_C_THISCALL_BEGIN
#define POPMGR_C_THISCALL_END
#endif
#if !defined(POPMGR_NO_DLLIMPORT)
#define POPMGR_C_IMPORT __declspec(dllimport)
#else
#define POPMGR_C_IMPORT
#endif

/* A UTF-16 code unit: wchar_t of Windows, so L"..." texts fit. */
typedef unsigned short PopMgrWChar;

typedef struct IPopMgrClient IPopMgrClient;
typedef struct IPopMgr IPopMgr;

/* Slot indices of the two tables. */
enum {
  POPMGR_CLIENT_SLOT_DESTRUCTOR = 0,
  POPMGR_CLIENT_SLOT_GET_ID = 1,
  POPMGR_CLIENT_SLOT_GET_AGE_STAGE = 2,
  POPMGR_CLIENT_SLOT_ON_EVENT_DATA = 3,
  POPMGR_CLIENT_SLOT_ON_EVENT = 4,
  POPMGR_CLIENT_SLOT_COUNT = 5
};
enum {
  POPMGR_SLOT_DESTRUCTOR = 0,
  POPMGR_SLOT_INIT_STUB = 1,
  POPMGR_SLOT_REGISTER_CLIENT = 2,
  POPMGR_SLOT_REGISTER_CLIENT_PB = 3,
  POPMGR_SLOT_DEL_CLIENT = 4,
  POPMGR_SLOT_SEND_HELLO = 5,
  POPMGR_SLOT_POST_EVENT_PB = 6,
  POPMGR_SLOT_POST_EVENT = 7,
  POPMGR_SLOT_UNINIT_STUB = 8,
  POPMGR_SLOT_COUNT = 9
};

POPMGR_C_THISCALL_BEGIN
/* Implemented by the host, one table per kind of client. The stub ignores
   what every function returns. */
typedef struct IPopMgrClientVtbl {
  /* slot 0, never called */
  void*(POPMGR_C_THISCALL* DestructorSlot)(IPopMgrClient* self, unsigned int flags);
  /* Writes the client's id, null-terminated, into a zero-filled buffer of
     `capacity` (260) units: the id ends at the first 0 or the buffer's end.
     The client's key; asked again by every operation that names the client. */
  int(POPMGR_C_THISCALL* GetId)(IPopMgrClient* self, PopMgrWChar* buffer, int capacity);
  /* Writes the client's age stage the same way (RegisterClient, DelClient). */
  int(POPMGR_C_THISCALL* GetAgeStage)(IPopMgrClient* self, PopMgrWChar* buffer, int capacity);
  /* A serialised PopMgrPb.PopMgrToClientEvent; the bytes are valid during the
     call only. Not made when OnEvent removed the client. */
  int(POPMGR_C_THISCALL* OnEventData)(IPopMgrClient* self, const char* data, int length);
  /* The event's type number; called first, on the stub's working thread. */
  int(POPMGR_C_THISCALL* OnEvent)(IPopMgrClient* self, int event);
} IPopMgrClientVtbl;

struct IPopMgrClient {
  const IPopMgrClientVtbl* lpVtbl;
};

/* Implemented by the library. After the shutdown has begun, and for a null
   client, every function but UninitStub returns 0 (or does nothing); 1 means
   queued, not delivered. */
typedef struct IPopMgrVtbl {
  /* slot 0: the stub belongs to the library; calling it does nothing */
  void*(POPMGR_C_THISCALL* DestructorSlot)(IPopMgr* self, unsigned int flags);
  /* 1 when initialised (now or before), 0 for a null name. */
  int(POPMGR_C_THISCALL* InitStub)(IPopMgr* self, const PopMgrWChar* name);
  /* 1 when the Register frame was queued; 0 for a null group id, a duplicate
     (same id and age stage) or a full queue (the client stays registered). */
  int(POPMGR_C_THISCALL* RegisterClient)(IPopMgr* self, IPopMgrClient* client,
                                         const PopMgrWChar* groupId, int priority,
                                         unsigned int intervalTime, const PopMgrWChar* exe,
                                         const PopMgrWChar* cmd, int lowLevel);
  /* Registers with a serialised PopMgrPb.Register, forwarded unchanged; 0
     also for null data, length <= 0 or bytes that are not a Register. */
  int(POPMGR_C_THISCALL* RegisterClientPb)(IPopMgr* self, IPopMgrClient* client, const char* data,
                                           int length);
  /* Removes the client and queues an UnRegister when GetAgeStage gives the
     age stage it registered with; with another one nothing is sent and the
     client stays registered. Off the working thread it waits for an event
     being delivered. */
  void(POPMGR_C_THISCALL* DelClient)(IPopMgr* self, IPopMgrClient* client);
  /* 1 when queued; 0 for a client that is not registered or a full queue.
     Once the popup manager had been found, a Hello gets one try: one whose
     send fails is lost. */
  int(POPMGR_C_THISCALL* SendHello)(IPopMgr* self, IPopMgrClient* client);
  /* Posts a serialised PopMgrPb.ClientToPopMgrEvent, forwarded unchanged;
     results as SendHello, and 0 for null data or length <= 0. */
  int(POPMGR_C_THISCALL* PostEventPb)(IPopMgr* self, IPopMgrClient* client, const char* data,
                                      int length);
  /* Posts the event number (low 32 bits, a signed type); results as SendHello. */
  int(POPMGR_C_THISCALL* PostEvent)(IPopMgr* self, IPopMgrClient* client, unsigned long event);
  /* Balances one GetPopMgr(); the last one shuts the stub down. Off the
     working thread it returns once the library's threads have ended and
     other threads' calls have returned (1 s and 5 s bounds; IPopMgr.h): the
     DLL may then be freed at once. From inside a callback it does not block. */
  void(POPMGR_C_THISCALL* UninitStub)(IPopMgr* self);
} IPopMgrVtbl;

POPMGR_C_THISCALL_END

struct IPopMgr {
  const IPopMgrVtbl* lpVtbl;
};

/* The library's only export: the process-wide stub; every call counts one use. */
POPMGR_C_IMPORT IPopMgr* __cdecl GetPopMgr(void);
typedef IPopMgr*(__cdecl* PFN_GetPopMgr)(void);

#endif /* POPMGR_IPOPMGR_C_H */
