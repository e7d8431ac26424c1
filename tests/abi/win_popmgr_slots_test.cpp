// C code calls a C++ object implementing PopMgr::IPopMgr by slot index with
// __thiscall, as a host built by Microsoft's compiler does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PopMgr/IPopMgr.h"
#include "abi/c_objects.h"

namespace {

// Records every call; slot n returns 100 + n.
class RecordingPopMgr : public PopMgr::IPopMgr {
 public:
  // Slot numbers in call order. For DelClient and UninitStub, which return nothing, this is what
  // proves that the right slot was reached.
  std::vector<int> slots;
  std::wstring name, group, exe, cmd;
  // Overwritten by each call that takes a client, so at the end it holds the pointer passed to
  // PostEvent.
  IPopMgrClient* client = nullptr;
  int priority = 0, lowLevel = 0, length = 0;
  unsigned int interval = 0, flags = 0;
  unsigned long event = 0;
  std::string data;

  // Only records: the object lives on the test's stack and its other slots are called afterwards.
  // It returns `this` because the C caller compares the result with the pointer it passed in.
  void* POPMGR_THISCALL DestructorSlot(unsigned int f) override {
    slots.push_back(0);
    flags = f;
    return this;
  }
  // The text is copied into a std::wstring, so the pointer must be non-null and end in a null
  // character.
  int POPMGR_THISCALL InitStub(const PopMgrWChar* n) override {
    slots.push_back(1);
    name = n;
    return 101;
  }
  int POPMGR_THISCALL RegisterClient(IPopMgrClient* c, const PopMgrWChar* g, int p, unsigned int i,
                                     const PopMgrWChar* e, const PopMgrWChar* m, int l) override {
    slots.push_back(2);
    client = c;
    group = g;
    priority = p;
    interval = i;
    exe = e;
    cmd = m;
    lowLevel = l;
    return 102;
  }
  int POPMGR_THISCALL RegisterClientPb(IPopMgrClient* c, const char* d, int n) override {
    slots.push_back(3);
    Bytes(c, d, n);
    return 103;
  }
  void POPMGR_THISCALL DelClient(IPopMgrClient* c) override {
    slots.push_back(4);
    client = c;
  }
  int POPMGR_THISCALL SendHello(IPopMgrClient* c) override {
    slots.push_back(5);
    client = c;
    return 105;
  }
  int POPMGR_THISCALL PostEventPb(IPopMgrClient* c, const char* d, int n) override {
    slots.push_back(6);
    Bytes(c, d, n);
    return 106;
  }
  int POPMGR_THISCALL PostEvent(IPopMgrClient* c, unsigned long e) override {
    slots.push_back(7);
    client = c;
    event = e;
    return 107;
  }
  void POPMGR_THISCALL UninitStub() override { slots.push_back(8); }

 private:
  // Copies by length rather than up to a null, as the data is a byte block. Slots 3 and 6 both
  // come here, so "event" from slot 6 replaces "reg" from slot 3.
  void Bytes(IPopMgrClient* c, const char* d, int n) {
    client = c;
    data.assign(d, static_cast<size_t>(n));
    length = n;
  }
};

TEST(PopMgrSlots, CCallsEverySlotByIndexWithThiscall) {
  RecordingPopMgr stub;
  // Merely supplies a distinct address to pass as the client. It has no vtable, so nothing may
  // call through the pointer.
  int clientObject = 0;
  IPopMgrClient* client = reinterpret_cast<IPopMgrClient*>(&clientObject);
  // The cast picks the IPopMgr part of the object before the pointer becomes void*, because the C
  // side reads the vtable pointer from exactly that address. A result of 0 means that each slot
  // with a return value gave the expected one.
  EXPECT_EQ(c_drive_popmgr(static_cast<PopMgr::IPopMgr*>(&stub), client), 0);
  EXPECT_EQ(stub.slots, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(stub.flags, 1u);
  EXPECT_EQ(stub.name, L"host");
  EXPECT_EQ(stub.group, L"group");
  EXPECT_EQ(stub.priority, -5);
  // Above 2147483647, so it also shows that the unsigned argument arrived with its full value.
  EXPECT_EQ(stub.interval, 4000000000u);
  EXPECT_EQ(stub.exe, L"a.exe");
  EXPECT_EQ(stub.cmd, L"-c");
  EXPECT_EQ(stub.lowLevel, 7);
  EXPECT_EQ(stub.client, client);
  EXPECT_EQ(stub.data, "event");  // the last bytes call, PostEventPb
  EXPECT_EQ(stub.event, 4294967295ul);
}

}  // namespace
