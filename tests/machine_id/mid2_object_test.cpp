// CMID2 as a COM-style object: both interface tables called by slot index,
// the way a host built with Microsoft's compiler calls them, and the
// once-only computation behind GetNewMID.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "machine_id/mid2.h"
#include "support/wait.h"

namespace {

// On x86 the callee removes its arguments (stdcall, thiscall): a slot called
// with the wrong number of them leaves the stack pointer moved.
#if defined(__i386__)
#define MID2_TEST_READ_SP(var) asm volatile("movl %%esp, %0" : "=r"(var)::"memory")
#else
// Elsewhere both readings become 0, so the comparison in Call holds without testing anything.
#define MID2_TEST_READ_SP(var) (var = 0)
#endif

// Reads the stack pointer right before and right after the call and expects no difference. The
// function type must therefore carry the exact calling convention and argument count of the slot,
// or the check fails on x86.
template <class Fn, class... Args>
auto Call(Fn fn, Args... args) {
  uintptr_t before = 0, after = 0;
  MID2_TEST_READ_SP(before);
  auto result = fn(args...);
  MID2_TEST_READ_SP(after);
  EXPECT_EQ(before, after) << "stack pointer moved by the call";
  return result;
}

using Slot = void*;
// The first pointer-sized word of an interface is the address of its table, so one read gives the
// array of slots.
Slot* Table(void* interface_pointer) { return *static_cast<Slot**>(interface_pointer); }

using QueryFn = PopMgr::HResult(MID2_STDCALL*)(void*, const PopMgr::InterfaceId&, void**);
using CountFn = uint32_t(MID2_STDCALL*)(void*);
using Args2Fn = PopMgr::HResult(MID2_STDCALL*)(void*, uintptr_t, uintptr_t);
using Args3Fn = PopMgr::HResult(MID2_STDCALL*)(void*, uintptr_t, uintptr_t, uintptr_t);
using Args4Fn = PopMgr::HResult(MID2_STDCALL*)(void*, uintptr_t, uintptr_t, uintptr_t, uintptr_t);
using GetFn = PopMgr::HResult(MID2_STDCALL*)(void*, char16_t*, int);
using DtorFn = void*(MID2_THISCALL*)(void*, unsigned int);

// 44 characters, the length of a real id.
std::u16string FixedId() { return u"0123456789abcdef0123456789abcdef0123456789ab"; }

TEST(Mid2Object, SlotsOfBothInterfaces) {
  PopMgr::CMID2 object(&FixedId);
  void* extend = nullptr;
  void* mid = nullptr;
  void* unknown = nullptr;
  ASSERT_EQ(object.QueryInterface(PopMgr::kIidIExtend, &extend), PopMgr::kSOk);
  ASSERT_EQ(object.QueryInterface(PopMgr::kIidINewMID, &mid), PopMgr::kSOk);
  ASSERT_EQ(object.QueryInterface(PopMgr::kIidIUnknown, &unknown), PopMgr::kSOk);
  // The two bases lie at different addresses inside the object. The cast to the base must come
  // before the cast to void*, or the adjustment is lost and the wrong address is compared.
  EXPECT_EQ(extend, static_cast<void*>(static_cast<PopMgr::IExtend*>(&object)));
  EXPECT_EQ(mid, static_cast<void*>(static_cast<PopMgr::INewMID*>(&object)));
  // COM identity needs one fixed pointer for IUnknown; here it is the one of INewMID.
  EXPECT_EQ(unknown, mid);
  EXPECT_NE(extend, mid);

  // The first three slots are common to both tables, and each must find the same object from its
  // own interface pointer.
  for (void* itf : {extend, mid}) {
    Slot* t = Table(itf);
    void* again = nullptr;
    EXPECT_EQ(Call(reinterpret_cast<QueryFn>(t[0]), itf, PopMgr::kIidIExtend, &again),
              PopMgr::kSOk);
    EXPECT_EQ(again, extend);
    const PopMgr::InterfaceId other = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    // Starts non-null, so the null below proves that the refused query cleared it.
    again = extend;
    EXPECT_EQ(Call(reinterpret_cast<QueryFn>(t[0]), itf, other, &again), PopMgr::kENoInterface);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(Call(reinterpret_cast<QueryFn>(t[0]), itf, PopMgr::kIidINewMID, nullptr),
              PopMgr::kEPointer);
    // AddRef answers 2 and Release 1 whatever went before; a real count would have grown with the
    // successful queries above.
    EXPECT_EQ(Call(reinterpret_cast<CountFn>(t[1]), itf), 2u);
    EXPECT_EQ(Call(reinterpret_cast<CountFn>(t[2]), itf), 1u);
    EXPECT_EQ(Call(reinterpret_cast<CountFn>(t[1]), itf), 2u);  // nothing is counted
  }

  // Indexes start at 0 while the slot numbers in the comments start at 1, so t[11] is slot 12.
  // Each call passes as many arguments as its slot removes from the stack.
  Slot* t = Table(extend);
  EXPECT_EQ(Call(reinterpret_cast<Args2Fn>(t[3]), extend, 1, 2), PopMgr::kENotImpl);
  EXPECT_EQ(Call(reinterpret_cast<Args2Fn>(t[4]), extend, 1, 2), PopMgr::kENotImpl);
  EXPECT_EQ(Call(reinterpret_cast<Args3Fn>(t[5]), extend, 1, 2, 3), PopMgr::kENotImpl);
  EXPECT_EQ(Call(reinterpret_cast<Args2Fn>(t[6]), extend, 1, 2), PopMgr::kENotImpl);
  EXPECT_EQ(Call(reinterpret_cast<Args3Fn>(t[7]), extend, 1, 2, 3), PopMgr::kENotImpl);
  EXPECT_EQ(Call(reinterpret_cast<Args3Fn>(t[8]), extend, 1, 2, 3), PopMgr::kENotImpl);
  EXPECT_EQ(Call(reinterpret_cast<Args3Fn>(t[9]), extend, 1, 2, 3), PopMgr::kENotImpl);
  EXPECT_EQ(Call(reinterpret_cast<Args4Fn>(t[10]), extend, 1, 2, 3, 4), PopMgr::kENotImpl);
  // Slot 12 is the destructor; the object belongs to the process and stays.
  EXPECT_EQ(Call(reinterpret_cast<DtorFn>(t[11]), extend, 1), extend);

  // Index 3 is the first slot after the three of IUnknown. 50 characters hold the 44 of the id and
  // its null.
  char16_t buffer[50];
  EXPECT_EQ(Call(reinterpret_cast<GetFn>(Table(mid)[3]), mid, buffer, 50), PopMgr::kSOk);
  EXPECT_EQ(std::u16string(buffer), FixedId());
}

// Records what slot 10 passes on to slot 11.
class RecordingExtend : public PopMgr::CEmptyExtendImpl {
 public:
  PopMgr::HResult MID2_STDCALL QueryInterface(const PopMgr::InterfaceId&, void**) override {
    return PopMgr::kENoInterface;
  }
  uint32_t MID2_STDCALL AddRef() override { return 2; }
  uint32_t MID2_STDCALL Release() override { return 1; }
  PopMgr::HResult MID2_STDCALL InvokeEx(uintptr_t a, uintptr_t b, uintptr_t c,
                                        uintptr_t d) override {
    args = {a, b, c, d};
    // An unusual result, so that the test can tell it was handed back through slot 10.
    return 0x1234;
  }
  // Frees nothing, since the test keeps the object on its stack.
  void* MID2_THISCALL DestructorSlot(unsigned int) override { return this; }
  std::vector<uintptr_t> args;
};

TEST(Mid2Object, Slot10CallsSlot11WithZeroInserted) {
  RecordingExtend e;
  void* itf = static_cast<PopMgr::IExtend*>(&e);
  // Index 9 is slot 10. Its inherited body turns 11, 22, 33 into 11, 0, 22, 33 and calls the
  // override above.
  EXPECT_EQ(Call(reinterpret_cast<Args3Fn>(Table(itf)[9]), itf, 11, 22, 33), 0x1234);
  EXPECT_EQ(e.args, (std::vector<uintptr_t>{11, 0, 22, 33}));
}

// Atomic because several threads may enter the source at once. The text beside it is a plain
// string and is set before any thread starts.
std::atomic<int> g_sourceCalls{0};
std::u16string g_sourceText;
std::u16string CountingSource() {
  ++g_sourceCalls;
  // Keeps the first computation open long enough for other threads to arrive while it runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return g_sourceText;
}

TEST(Mid2Object, FailedComputationIsTriedAgain) {
  g_sourceCalls = 0;
  PopMgr::CMID2 object(&CountingSource);
  char16_t buffer[60];
  // Both an empty text and one of 50 characters count as failures; the 49 used further down are
  // accepted. The x shows that a failed call leaves the buffer alone.
  for (const std::u16string& bad : {std::u16string(), std::u16string(50, u'a')}) {
    g_sourceText = bad;
    buffer[0] = u'x';
    EXPECT_EQ(object.GetNewMID(buffer, 60), PopMgr::kEFail);
    EXPECT_EQ(buffer[0], u'x');
  }
  // One call for each failure: a bad result is not kept.
  EXPECT_EQ(g_sourceCalls, 2);
  g_sourceText = std::u16string(49, u'b');
  EXPECT_EQ(object.GetNewMID(buffer, 60), PopMgr::kSOk);
  EXPECT_EQ(std::u16string(buffer), g_sourceText);
  // The stored id must win over the new text, so the count stays at 3 and the b's come back.
  g_sourceText = u"changed";
  EXPECT_EQ(object.GetNewMID(buffer, 10), PopMgr::kSOk);  // a short buffer is cut
  EXPECT_EQ(std::u16string(buffer), std::u16string(9, u'b'));
  EXPECT_EQ(g_sourceCalls, 3);
}

TEST(Mid2Object, ConcurrentCallersShareOneComputation) {
  g_sourceCalls = 0;
  g_sourceText = FixedId();
  PopMgr::CMID2 object(&CountingSource);
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes its own element and the vector never moves.
  std::vector<std::u16string> results(8);
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      char16_t buffer[50] = {};
      if (object.GetNewMID(buffer, 50) == PopMgr::kSOk) results[i] = buffer;
    });
  // The threads hold references to locals of this test, so they must end before the results are
  // read.
  testsupport::JoinAll(threads, "the threads asking for the id");
  EXPECT_EQ(g_sourceCalls, 1);
  // A thread whose call failed leaves an empty text and is caught here.
  for (const auto& r : results) EXPECT_EQ(r, FixedId());
}

}  // namespace
