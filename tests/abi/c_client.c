/* An IPopMgrClient written in C with its vtable laid out by hand: slot 0 one
 * destructor, then GetId, GetAgeStage, OnEventData, OnEvent. */
#include <stdlib.h>
#include <string.h>

#include "c_objects.h"

#if defined(__i386__)
#define THISCALL __attribute__((thiscall))
#else
#define THISCALL /* x86-64: one calling convention */
#endif

/* The field order is the slot order the C++ caller indexes by, so moving or inserting a field
   redirects its calls. */
typedef struct CClientVtbl {
  void*(THISCALL* Destructor)(CClientObj* self, unsigned int flags);
  int(THISCALL* GetId)(CClientObj* self, wchar_t* buffer, int capacity);
  int(THISCALL* GetAgeStage)(CClientObj* self, wchar_t* buffer, int capacity);
  int(THISCALL* OnEventData)(CClientObj* self, const char* data, int length);
  int(THISCALL* OnEvent)(CClientObj* self, int event);
} CClientVtbl;

struct CClientObj {
  /* Must stay the first field, as a C++ caller reads the vtable pointer from the start of the
     object. */
  const CClientVtbl* vtbl;
  CClientObj* self; /* to check `this` */
  wchar_t id[64];
  wchar_t ageStage[64];
  CClientLog log;
};

/* Keeps at most 63 letters, so the last element stays zero and `calls` can be read as a C string.
   Later calls are no longer noted. */
static void Note(CClientObj* self, char call) {
  if (self->self != self) self->log.wrongSelf++;
  if (self->log.count < (int)sizeof self->log.calls - 1) self->log.calls[self->log.count++] = call;
}

/* Needs a capacity of at least 1. wcsncpy writes no terminator when the text fills its limit, so
   the zero in the last element must come from the caller's zero-filled buffer. Copying "A" returns
   1, the length without the terminator. */
static int WriteText(CClientObj* self, const wchar_t* text, wchar_t* buffer, int capacity) {
  int i;
  self->log.lastCapacity = capacity;
  for (i = 0; i < capacity; ++i)
    if (buffer[i] != 0) {
      /* The break limits this to one count per buffer, however many elements are not zero. */
      self->log.bufferNotZeroed++;
      break;
    }
  wcsncpy(buffer, text, (size_t)capacity - 1);
  return (int)wcslen(buffer);
}

/* Frees nothing, so the object and its log stay readable until c_client_free. */
static void* THISCALL Destructor(CClientObj* self, unsigned int flags) {
  (void)flags;
  Note(self, 'X');
  return self;
}
static int THISCALL GetId(CClientObj* self, wchar_t* buffer, int capacity) {
  Note(self, 'I');
  return WriteText(self, self->id, buffer, capacity);
}
static int THISCALL GetAgeStage(CClientObj* self, wchar_t* buffer, int capacity) {
  Note(self, 'A');
  return WriteText(self, self->ageStage, buffer, capacity);
}
static int THISCALL OnEventData(CClientObj* self, const char* data, int length) {
  Note(self, 'D');
  self->log.lastLength = length;
  /* Longer data is cut to 64 bytes here, while lastLength keeps the full length. */
  memcpy(self->log.lastData, data, length < 64 ? (size_t)length : 64);
  return 0;
}
static int THISCALL OnEvent(CClientObj* self, int event) {
  Note(self, 'E');
  self->log.lastEvent = event;
  return 0;
}

static const CClientVtbl kVtbl = {Destructor, GetId, GetAgeStage, OnEventData, OnEvent};

/* Returns null when allocation fails; otherwise the caller releases the object with c_client_free.
   calloc zeroes the log and both text arrays, so copying at most 63 characters leaves a terminator
   in element 63. */
CClientObj* c_client_new(const wchar_t* id, const wchar_t* ageStage) {
  CClientObj* c = (CClientObj*)calloc(1, sizeof *c);
  if (!c) return NULL;
  c->vtbl = &kVtbl;
  c->self = c;
  wcsncpy(c->id, id, 63);
  wcsncpy(c->ageStage, ageStage, 63);
  return c;
}

void c_client_free(CClientObj* client) { free(client); }

const CClientLog* c_client_log(const CClientObj* client) { return &client->log; }
