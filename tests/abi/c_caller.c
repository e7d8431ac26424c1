/* Calls an IPopMgr implemented in C++ from C, by slot index, as a host built
 * by Microsoft's compiler does. */
#include "c_objects.h"

#if defined(__i386__)
/* Without this attribute a 32-bit C call would pass the object on the stack, while the C++ member
   expects it in ECX. */
#define THISCALL __attribute__((thiscall))
#else
#define THISCALL /* x86-64: one calling convention */
#endif

typedef void*(THISCALL* DestructorFn)(void* self, unsigned int flags);
typedef int(THISCALL* InitStubFn)(void* self, const wchar_t* name);
typedef int(THISCALL* RegisterClientFn)(void* self, void* client, const wchar_t* groupId,
                                        int priority, unsigned int intervalTime, const wchar_t* exe,
                                        const wchar_t* cmd, int lowLevel);
/* Serves slots 3 and 6, whose signatures are the same. */
typedef int(THISCALL* ClientBytesFn)(void* self, void* client, const char* data, int length);
typedef void(THISCALL* DelClientFn)(void* self, void* client);
typedef int(THISCALL* SendHelloFn)(void* self, void* client);
typedef int(THISCALL* PostEventFn)(void* self, void* client, unsigned long event);
typedef void(THISCALL* UninitStubFn)(void* self);

/* Slots 4 and 8 return void, so their bits are never set and the caller must check by other means
   that they ran. If only slot 2 answers wrongly, the result is 1 << 2 = 4. */
int c_drive_popmgr(void* popmgr, void* client) {
  void** vtbl = *(void***)popmgr;
  int wrong = 0;
  /* The destructor slot is called first and the object is used afterwards, so the implementation
     must return itself without destroying anything. */
  if (((DestructorFn)vtbl[0])(popmgr, 1u) != popmgr) wrong |= 1 << 0;
  if (((InitStubFn)vtbl[1])(popmgr, L"host") != 101) wrong |= 1 << 1;
  /* The arguments differ from one another, so a swapped or shifted one shows up in what the callee
     records. 4000000000 exceeds the signed 32-bit range. */
  if (((RegisterClientFn)vtbl[2])(popmgr, client, L"group", -5, 4000000000u, L"a.exe", L"-c", 7) !=
      102)
    wrong |= 1 << 2;
  if (((ClientBytesFn)vtbl[3])(popmgr, client, "reg", 3) != 103) wrong |= 1 << 3;
  ((DelClientFn)vtbl[4])(popmgr, client);
  if (((SendHelloFn)vtbl[5])(popmgr, client) != 105) wrong |= 1 << 5;
  if (((ClientBytesFn)vtbl[6])(popmgr, client, "event", 5) != 106) wrong |= 1 << 6;
  if (((PostEventFn)vtbl[7])(popmgr, client, 4294967295ul) != 107) wrong |= 1 << 7;
  ((UninitStubFn)vtbl[8])(popmgr);
  return wrong;
}
