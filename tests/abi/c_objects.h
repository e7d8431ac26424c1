/* C halves of the slot-layout tests: an IPopMgrClient laid out by hand as an
 * MSVC host lays it out, and a caller that drives an IPopMgr by slot index.
 * Every member function is __thiscall: `this` in ECX, the rest on the stack,
 * popped by the callee. */
#ifndef POPMGR_TESTS_ABI_C_OBJECTS_H
#define POPMGR_TESTS_ABI_C_OBJECTS_H

#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What the hand-made client saw, in call order. */
typedef struct CClientLog {
  char
      calls[64]; /* one letter per call: X dtor, I GetId, A GetAgeStage, D OnEventData, E OnEvent */
  int count;
  int wrongSelf; /* calls whose `this` was not the object */
  int lastCapacity;
  int bufferNotZeroed; /* GetId/GetAgeStage buffers that were not zero-filled */
  int lastEvent;
  char lastData[64];
  int lastLength;
} CClientLog;

/* The object: a vtable pointer first, as in a C++ object. */
typedef struct CClientObj CClientObj;

CClientObj* c_client_new(const wchar_t* id, const wchar_t* ageStage);
void c_client_free(CClientObj* client);
const CClientLog* c_client_log(const CClientObj* client);

/* Calls slots 0 to 8 of `popmgr` with fixed arguments (see c_caller.c);
 * returns a bit per slot whose result was not the value the C++ side is
 * expected to return (slot n returns 100 + n). */
int c_drive_popmgr(void* popmgr, void* client);

#ifdef __cplusplus
}
#endif

#endif
