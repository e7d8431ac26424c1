/*
 * Public interface of PopMgrSub.dll (C++; C hosts use IPopMgrC.h).
 *
 * A host gets the process-wide stub with GetPopMgr(), initialises it once with
 * InitStub(), registers clients (each with its own IPopMgrClient callback
 * object), exchanges events with the popup manager, and balances every
 * GetPopMgr() with one UninitStub(). The stub is never deleted by the host.
 *
 * Both interfaces have the virtual-table layout of Microsoft's compiler, for
 * x86 (PopMgrSub.dll of the 32-bit SDK) and x86-64 (the 64-bit SDK): member
 * functions are __thiscall on x86 (x86-64 has one calling convention) and
 * slot 0 is ONE destructor slot. GCC gives
 * a virtual destructor two slots, so for GCC slot 0 is declared as a single
 * function with the signature of MSVC's scalar deleting destructor, and slot n
 * is the same function for both compilers. A host derives its clients from
 * PopMgr::ClientBase, which supplies slot 0 for GCC, so the same client class
 * compiles with both compilers.
 *
 * Threads and callbacks:
 *   - OnEvent and OnEventData run on the stub's working thread, one at a time.
 *     GetId and GetAgeStage are asked by the operation that needs them.
 *   - The client object must stay alive until DelClient for it has returned.
 *   - The UninitStub that balances the last GetPopMgr shuts the stub down. On
 *     a host thread it returns once the stub's working thread has ended (at
 *     most the channel's drain, about 15 s with a hung popup manager); inside
 *     a callback it returns at once and the stub finishes on its own thread.
 *     Either way, once it has returned no callback is made any more, not even
 *     OnEventData of the event in progress: the host may delete its client
 *     objects and FreeLibrary the DLL at once. The next GetPopMgr returns a
 *     fresh stub, whose use must be balanced too.
 *   - Inside a callback the host may call RegisterClient, RegisterClientPb,
 *     DelClient, SendHello, PostEvent, PostEventPb, GetPopMgr, InitStub and
 *     UninitStub. A callback must not wait for another thread that is inside
 *     DelClient or UninitStub of the same stub (both wait for the callback to
 *     return), and must not unload the DLL.
 *
 * Protocol-buffer messages (proto/popinteract.proto of the SDK, package
 * PopMgrPb; string fields hold text in the ANSI code page):
 *   RegisterClientPb  a serialised Register
 *   PostEventPb       a serialised ClientToPopMgrEvent
 *   OnEventData       a serialised PopMgrToClientEvent
 */
#ifndef POPMGR_IPOPMGR_H
#define POPMGR_IPOPMGR_H

#if defined(_WIN32) && !defined(_M_IX86) && !defined(__i386__) && !defined(_M_X64) && \
    !defined(__x86_64__)
#error "PopMgrSub.dll is built for x86 and x86-64: build this host for one of them"
#endif

#include "PopMgrVersion.h"

#if defined(_WIN32)
typedef wchar_t PopMgrWChar; /* UTF-16 */
#else
typedef char16_t PopMgrWChar; /* native test build */
#endif

/* __thiscall on x86; x86-64 has one calling convention (and so has the native build). */
#if defined(_MSC_VER) && defined(_M_IX86)
#define POPMGR_THISCALL __thiscall
#elif defined(__i386__)
#define POPMGR_THISCALL __attribute__((thiscall))
#else
#define POPMGR_THISCALL
#endif

/* Callback object of one client, implemented by the host. */
class IPopMgrClient {
 public:
#if defined(_MSC_VER)
  virtual ~IPopMgrClient() {}                                  /* slot 0, never called */
#else
  virtual void* POPMGR_THISCALL DestructorSlot(unsigned int flags) = 0; /* slot 0, never called */
#endif
  /* Writes the client's id, null-terminated, into a buffer of `capacity` characters. */
  virtual int POPMGR_THISCALL GetId(PopMgrWChar* buffer, int capacity) = 0;        /* slot 1 */
  /* Writes the client's age stage the same way. */
  virtual int POPMGR_THISCALL GetAgeStage(PopMgrWChar* buffer, int capacity) = 0;  /* slot 2 */
  /* The serialised PopMgrPb.PopMgrToClientEvent; the bytes are valid during the call only. */
  virtual int POPMGR_THISCALL OnEventData(const char* data, int length) = 0;      /* slot 3 */
  /* The event's type number; called before OnEventData. */
  virtual int POPMGR_THISCALL OnEvent(int event) = 0;                             /* slot 4 */
#if !defined(_MSC_VER)
 protected:
  ~IPopMgrClient() {}
#endif
};

namespace PopMgr {

/* Base of a host's client class: derive from it and implement slots 1-4. */
class ClientBase : public IPopMgrClient {
#if !defined(_MSC_VER)
 public:
  void* POPMGR_THISCALL DestructorSlot(unsigned int) override { return nullptr; } /* slot 0 */
#endif
 protected:
  ~ClientBase() {}
};

class IPopMgr {
 public:
#if defined(_MSC_VER)
  virtual ~IPopMgr() {}                                                    /* slot 0 */
#else
  /* Slot 0. The stub belongs to the library; calling it does nothing. */
  virtual void* POPMGR_THISCALL DestructorSlot(unsigned int flags) = 0;
#endif
  /* 1 when initialised (now or before), 0 for a null name. */
  virtual int POPMGR_THISCALL InitStub(const PopMgrWChar* name) = 0;               /* slot 1 */
  /* 1 when the Register frame was queued. */
  virtual int POPMGR_THISCALL RegisterClient(IPopMgrClient* client, const PopMgrWChar* groupId,
                                             int priority, unsigned int intervalTime,
                                             const PopMgrWChar* exe, const PopMgrWChar* cmd,
                                             int lowLevel) = 0;                         /* slot 2 */
  /* Registers with a serialised PopMgrPb.Register message, forwarded unchanged. */
  virtual int POPMGR_THISCALL RegisterClientPb(IPopMgrClient* client, const char* data,
                                               int length) = 0;                         /* slot 3 */
  virtual void POPMGR_THISCALL DelClient(IPopMgrClient* client) = 0;               /* slot 4 */
  virtual int POPMGR_THISCALL SendHello(IPopMgrClient* client) = 0;                /* slot 5 */
  /* Posts a serialised PopMgrPb.ClientToPopMgrEvent, forwarded unchanged. */
  virtual int POPMGR_THISCALL PostEventPb(IPopMgrClient* client, const char* data,
                                          int length) = 0;                              /* slot 6 */
  virtual int POPMGR_THISCALL PostEvent(IPopMgrClient* client, unsigned long event) = 0; /* slot 7 */
  /* Balances one GetPopMgr(); the last one shuts the stub down. From inside a
     callback it does not block (see the rules above). */
  virtual void POPMGR_THISCALL UninitStub() = 0;                                   /* slot 8 */
#if !defined(_MSC_VER)
 protected:
  ~IPopMgr() {}
#endif
};

}  /* namespace PopMgr */

#if defined(_WIN32)
#define POPMGR_CDECL __cdecl
#else
#define POPMGR_CDECL
#endif

/* Hosts that link the import library call GetPopMgr through the import table;
   the library's own build defines POPMGR_NO_DLLIMPORT. */
#if defined(_WIN32) && !defined(POPMGR_NO_DLLIMPORT)
#define POPMGR_IMPORT __declspec(dllimport)
#else
#define POPMGR_IMPORT
#endif

/* The library's only export: the process-wide stub; every call counts one use. */
extern "C" POPMGR_IMPORT PopMgr::IPopMgr* POPMGR_CDECL GetPopMgr(void);
typedef PopMgr::IPopMgr*(POPMGR_CDECL* PFN_GetPopMgr)(void);

#endif /* POPMGR_IPOPMGR_H */
