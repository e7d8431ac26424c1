/*
 * Public interface of PopMgrSub.dll (C++; C hosts use IPopMgrC.h).
 *
 * A host gets the process-wide stub with GetPopMgr(), initialises it once with
 * InitStub(), registers clients (each with its own IPopMgrClient callback
 * object), exchanges events with the popup manager, and balances every
 * GetPopMgr() with one UninitStub(). The stub is never deleted by the host.
 *
 * Both interfaces have the virtual-table layout of Microsoft's compiler, for
 * x86 (bin/x86/PopMgrSub.dll of the SDK) and x86-64 (bin/x64): member
 * functions are __thiscall on x86 (x86-64 has one calling convention) and
 * slot 0 is ONE destructor slot. GCC gives
 * a virtual destructor two slots, so for GCC slot 0 is declared as a single
 * function with the signature of MSVC's scalar deleting destructor, and slot n
 * is the same function for both compilers. A host derives its clients from
 * PopMgr::ClientBase, which supplies slot 0 for GCC, so the same client class
 * compiles with both compilers.
 *
 * Threads:
 *   - Any number of host threads may call the stub at once, for different
 *     clients or the same one. GetPopMgr, InitStub and UninitStub are
 *     serialised with each other; the client operations never wait for the
 *     popup manager (they queue a frame and return) and wait for a callback
 *     only in DelClient. One thread's frames are queued in the order of its
 *     calls.
 *   - GetId and GetAgeStage run on the thread of the operation that asks for
 *     them, so on several threads at once when the host calls from several:
 *     they must give the same texts each time for one registration.
 *   - OnEvent and OnEventData run on the stub's working thread, one event at
 *     a time, and may overlap the host's own calls on other threads.
 *   - The client object must stay alive until DelClient for it has returned.
 *   - The UninitStub that balances the last GetPopMgr shuts the stub down. On
 *     a host thread it returns once the library's threads have ended (the
 *     channel's drain first: about 15 s at most with a hung popup manager)
 *     and every call that another thread is making inside the stub has
 *     returned; the calling thread's own outer calls (an UninitStub made in
 *     GetId during RegisterClient) are not waited for. Once it has returned
 *     no callback is made any more, not even OnEventData of the event in
 *     progress, and nothing of the stub runs: the host may delete its client
 *     objects and FreeLibrary the DLL at once, and the file is then free.
 *     Bounds: a library thread that finished but that the system does not
 *     end (the caller holds the loader lock) is given 1 s, then its own
 *     reference keeps the DLL mapped until it ends; calls on other threads
 *     are given 5 s, past which the host must not unload the DLL until they
 *     have returned. Each bound used writes one log line ("Shutdown stopped
 *     waiting for ... after N ms"). Inside a callback UninitStub returns at
 *     once and the stub finishes on its own thread. The next GetPopMgr
 *     returns a fresh stub, whose use must be balanced too. A call on another
 *     thread that is already inside the stub finishes; one that begins after
 *     the shutdown began returns 0 (or does nothing).
 *   - Inside a callback the host may call RegisterClient, RegisterClientPb,
 *     DelClient, SendHello, PostEvent, PostEventPb, GetPopMgr, InitStub and
 *     UninitStub. A callback must not wait for another thread that is inside
 *     DelClient or UninitStub of the same stub (both wait for the callback to
 *     return), and must not unload the DLL. Nor may GetId or GetAgeStage on a
 *     host thread wait for another thread's last UninitStub (it waits for
 *     them, up to its 5 s).
 *
 * Exceptions:
 *   - A callback (GetId, GetAgeStage, OnEvent, OnEventData) must not let an
 *     exception escape: catch everything inside it. The stub never throws.
 *   - If one escapes anyway, and it is a C++ exception of Microsoft's
 *     compiler (x86 and x64) or of MinGW-w64 on x64, the stub catches it
 *     where it called the callback and writes one log line, "client
 *     callback NAME threw an exception": the host's frames are unwound
 *     (their destructors run; the object of a Microsoft exception is not
 *     destroyed) and the callback counts as failed. A GetId or GetAgeStage
 *     that threw makes the operation that asked return 0 (or do nothing)
 *     and send nothing; an OnEvent that threw gets no OnEventData for that
 *     event; the next event is delivered as usual. Nothing reaches the
 *     host's own try around the operation.
 *   - A C++ exception of MinGW-w64 on x86 (DWARF unwinding) cannot pass the
 *     stub's frames: the host's run-time calls std::terminate at the throw,
 *     even inside a try around the operation ("terminate called after
 *     throwing an instance of ...", exit code 3).
 *   - Any other exception (an access violation, RaiseException with another
 *     code) is not caught: it is a crash of the host.
 *
 * Frames and the popup manager:
 *   - A result of 1 means "queued", not "delivered". One send thread delivers
 *     the queue in order. Frames queued while no popup manager's window exists
 *     (before InitStub too) wait for one as long as the stub lives, a Hello
 *     as well; no frame expires.
 *   - The queue holds at most 256 MiB. Beyond that the operations return 0;
 *     the log shows "Channel send queue is full (N bytes queued), refusing
 *     frames until it drains" once and "Channel send queue accepts frames
 *     again, N refused while it was full" when it accepts again.
 *   - A frame that the popup manager's window did not take is tried again,
 *     after a pause of 200 ms, and may then arrive after frames queued later;
 *     a frame in flight when the popup manager dies may arrive twice. A Hello
 *     is tried once: it is lost when that one send fails or no window exists
 *     at its turn (once the popup manager had been found); no log line says
 *     that it was lost.
 *   - The last UninitStub drains the queue for at most 10 s to a popup
 *     manager that exists (each send may take its 5 s time-out); without one
 *     it ends at once. What is left is dropped with one log line, "Channel
 *     discarded N queued frames at shutdown: route 0 type T x n, ...".
 *   - Events reach the client whose registered id equals the event's id; the
 *     event's group id and the stub name it carries are not looked at. An
 *     event for an id that is not registered is logged ("OnPopMgrToClientEvent
 *     strId=ID find client fail") and dropped, not kept for later.
 *
 * Integrity levels (UIPI): the stub's window lets WM_COPYDATA from processes
 * of lower integrity through (ChangeWindowMessageFilterEx for that window
 * only; on Vista ChangeWindowMessageFilter for WM_COPYDATA, process-wide), so
 * an elevated host hears a popup manager that is not elevated. Frames from a
 * host of lower integrity than the popup manager reach it only if the popup
 * manager's window lets them through: otherwise every send fails ("SendMessage
 * Timeout failed, route=ROUTING_CONFIG_CENTER, msg type=T" in the log) and the
 * frames wait, as for a popup manager that refuses them. The stub takes frames
 * only from the window of the popup manager's class and title, and only from
 * the process that owns the one FindWindow returns.
 *
 * Unloading:
 *   - Do not make the last UninitStub inside DllMain or a global destructor
 *     of a DLL being unloaded. It works, but the library's threads cannot end
 *     while the caller holds the loader lock: each of its two threads gets
 *     the 1 s bound of "Threads:", so FreeLibrary of such a plug-in takes
 *     that long twice, and the DLL stays mapped until the loader lock is
 *     released. At process exit the system has already ended those threads,
 *     and it returns at once. Nor call FreeLibrary of this DLL there
 *     (Microsoft's rules for DllMain forbid it).
 *   - Each stub's first InitStub may start one statistics report on a thread
 *     of its own, which UninitStub does not wait for. It holds its own
 *     reference to the DLL, so a FreeLibrary while it runs leaves the DLL
 *     mapped (and its file locked) until the report ends. Without a network
 *     connection it ends at once; otherwise it lasts one HTTP GET, for which
 *     the library sets no time-out of its own: the system's apply (WinINet's
 *     default receive time-out is 30 s), so count on up to about a minute. An
 *     updater that replaces PopMgrSub.dll should not count on the file being
 *     free right after FreeLibrary: rename the old file out of the way
 *     (MoveFileExW, allowed on a mapped DLL) and put the new one in its
 *     place, or retry the copy for a minute.
 *   - The stub pointer of a stub that has been shut down stays safe to call
 *     (every call returns 0, UninitStub does nothing) until the next stub's
 *     last UninitStub; call GetPopMgr again for a stub to use.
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
typedef char16_t PopMgrWChar;                                           /* native test build */
#endif

/* __thiscall on x86; x86-64 has one calling convention (and so has the native build). */
#if defined(_MSC_VER) && defined(_M_IX86)
#define POPMGR_THISCALL __thiscall
#elif defined(__i386__)
#define POPMGR_THISCALL __attribute__((thiscall))
#else
#define POPMGR_THISCALL
#endif

/* Callback object of one client, implemented by the host. The stub ignores
   what every callback returns. */
class IPopMgrClient {
 public:
#if defined(_MSC_VER)
  virtual ~IPopMgrClient() {} /* slot 0, never called */
#else
  virtual void* POPMGR_THISCALL DestructorSlot(unsigned int flags) = 0; /* slot 0, never called */
#endif
  /* Slot 1. Writes the client's id, null-terminated, into `buffer`: the stub
     passes a zero-filled buffer of 260 (`capacity`) UTF-16 units and never
     reads past it. The id is the text up to the first 0, or all 260 units
     when none is 0 (a longer id is what the host cut it to); writing more
     than `capacity` units overruns the stub's buffer. The id is the client's key (converted to the
     ANSI code page for the frames): every operation that names the client asks for it again. */
  virtual int POPMGR_THISCALL GetId(PopMgrWChar* buffer, int capacity) = 0; /* slot 1 */
  /* Slot 2. Writes the client's age stage the same way; asked by
     RegisterClient and DelClient only. */
  virtual int POPMGR_THISCALL GetAgeStage(PopMgrWChar* buffer, int capacity) = 0; /* slot 2 */
  /* Slot 3. The serialised PopMgrPb.PopMgrToClientEvent as received, unknown
     fields included; the bytes are valid during the call only. Not made when
     OnEvent removed this client (DelClient) or the stub shut down. */
  virtual int POPMGR_THISCALL OnEventData(const char* data, int length) = 0; /* slot 3 */
  /* Slot 4. The event's type number; called first, on the working thread. */
  virtual int POPMGR_THISCALL OnEvent(int event) = 0; /* slot 4 */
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

/* The stub. Every operation but UninitStub returns 0 (or does nothing) once
   the shutdown has begun, and for a null client. */
class IPopMgr {
#if defined(_MSC_VER)
 protected:
  /* Slot 0. The stub belongs to the library: `delete stub` does not compile. */
  virtual ~IPopMgr() {}
#endif
 public:
#if !defined(_MSC_VER)
  /* Slot 0. The stub belongs to the library; calling it does nothing. */
  virtual void* POPMGR_THISCALL DestructorSlot(unsigned int flags) = 0;
#endif
  /* Slot 1. 1 when initialised, now or before (a second name is ignored); 0
     for a null name or when the working thread could not start (a later call
     tries again). Returns once the stub's window exists; the popup manager
     need not exist yet. */
  virtual int POPMGR_THISCALL InitStub(const PopMgrWChar* name) = 0; /* slot 1 */
  /* Slot 2. 1 when the Register frame was queued. 0 for a null group id; for
     an id registered with the same age stage (a duplicate: nothing sent,
     whatever the group); when the queue is full (the client stays
     registered). An id registered with another age stage takes the new one
     and sends its first registration again with it (1); events keep going to
     the object registered first. exe and cmd may be null. */
  virtual int POPMGR_THISCALL RegisterClient(IPopMgrClient* client, const PopMgrWChar* groupId,
                                             int priority, unsigned int intervalTime,
                                             const PopMgrWChar* exe, const PopMgrWChar* cmd,
                                             int lowLevel) = 0; /* slot 2 */
  /* Slot 3. Registers with a serialised PopMgrPb.Register, forwarded
     unchanged; the key is GetId's id, the age stage the message's (its id
     should be GetId's: events name that one). Results as RegisterClient; 0
     also for null data, length <= 0 or bytes that are not a Register. */
  virtual int POPMGR_THISCALL RegisterClientPb(IPopMgrClient* client, const char* data,
                                               int length) = 0; /* slot 3 */
  /* Slot 4. When GetAgeStage gives the age stage the client registered
     with, removes the client and queues an UnRegister (the client goes also
     when a full queue refuses the frame). With another age stage nothing is
     sent and the client stays registered, its events still delivered; the
     log shows "delete client [ID]  fail agestage not match". Waits for an
     event being delivered on the working thread, unless called there.
     Nothing for a client that is not registered. */
  virtual void POPMGR_THISCALL DelClient(IPopMgrClient* client) = 0; /* slot 4 */
  /* Slot 5. 1 when the Hello was queued; 0 for a client that is not
     registered or a full queue. A Hello is tried once (see above). */
  virtual int POPMGR_THISCALL SendHello(IPopMgrClient* client) = 0; /* slot 5 */
  /* Slot 6. Posts a serialised PopMgrPb.ClientToPopMgrEvent, forwarded
     unchanged and not parsed. 1 when queued; 0 for a client that is not
     registered, null data, length <= 0 or a full queue. */
  virtual int POPMGR_THISCALL PostEventPb(IPopMgrClient* client, const char* data,
                                          int length) = 0; /* slot 6 */
  /* Slot 7. Posts the event number (its low 32 bits, as a signed type) with
     the registered group id and id. Results as SendHello. */
  virtual int POPMGR_THISCALL PostEvent(IPopMgrClient* client,
                                        unsigned long event) = 0; /* slot 7 */
  /* Slot 8. Balances one GetPopMgr(); the last one shuts the stub down and,
     off the working thread, returns once the library's threads have ended
     and other threads' calls have returned (bounded; see the rules above).
     From inside a callback it does not block. */
  virtual void POPMGR_THISCALL UninitStub() = 0; /* slot 8 */
#if !defined(_MSC_VER)
 protected:
  ~IPopMgr() {}
#endif
};

} /* namespace PopMgr */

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
