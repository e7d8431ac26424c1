/*
 * Public interface of PopMgrSub.dll.
 *
 * A host gets the process-wide stub with GetPopMgr(), initialises it once with
 * InitStub(), registers clients (each with its own IPopMgrClient callback
 * object), exchanges events with the popup manager, and balances every
 * GetPopMgr() with one UninitStub(). The stub is never deleted by the host.
 *
 * Both interfaces have the virtual-table layout of Microsoft's x86 compiler:
 * member functions are __thiscall and slot 0 is ONE destructor slot. GCC gives
 * a virtual destructor two slots, so for GCC slot 0 is declared as a single
 * function with the signature of MSVC's scalar deleting destructor, and slot n
 * is the same function for both compilers.
 */
#ifndef POPMGR_IPOPMGR_H
#define POPMGR_IPOPMGR_H

#if defined(_WIN32)
typedef wchar_t PopMgrWChar; /* UTF-16 */
#else
typedef char16_t PopMgrWChar; /* native test build */
#endif

#if defined(_MSC_VER)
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
  /* The serialised PopMgrToClientEvent; the bytes are valid during the call only. */
  virtual int POPMGR_THISCALL OnEventData(const char* data, int length) = 0;      /* slot 3 */
  /* The event's type number; called before OnEventData. */
  virtual int POPMGR_THISCALL OnEvent(int event) = 0;                             /* slot 4 */
#if !defined(_MSC_VER)
 protected:
  ~IPopMgrClient() {}
#endif
};

namespace PopMgr {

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
  /* Registers with a serialised Register message, forwarded unchanged. */
  virtual int POPMGR_THISCALL RegisterClientPb(IPopMgrClient* client, const char* data,
                                               int length) = 0;                         /* slot 3 */
  virtual void POPMGR_THISCALL DelClient(IPopMgrClient* client) = 0;               /* slot 4 */
  virtual int POPMGR_THISCALL SendHello(IPopMgrClient* client) = 0;                /* slot 5 */
  /* Posts a serialised ClientToPopMgrEvent, forwarded unchanged. */
  virtual int POPMGR_THISCALL PostEventPb(IPopMgrClient* client, const char* data,
                                          int length) = 0;                              /* slot 6 */
  virtual int POPMGR_THISCALL PostEvent(IPopMgrClient* client, unsigned long event) = 0; /* slot 7 */
  /* Balances one GetPopMgr(); the last one shuts the stub down. */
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

/* The library's only export: the process-wide stub; every call counts one use. */
extern "C" PopMgr::IPopMgr* POPMGR_CDECL GetPopMgr(void);
typedef PopMgr::IPopMgr*(POPMGR_CDECL* PFN_GetPopMgr)(void);

#endif /* POPMGR_IPOPMGR_H */
