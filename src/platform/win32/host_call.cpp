#include "platform/host_call.h"

#include <windows.h>

namespace PopMgr::plat {

namespace {

// What a throw of Microsoft's C++ run-time library raises.
constexpr DWORD kMsvcCppException = 0xE06D7363;
// EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND: the second pass.
constexpr DWORD kUnwindFlags = 0x6;

}  // namespace

#if defined(__i386__)
namespace {

// A record of the thread's handler chain at fs:[0], with the place to
// resume at once the system has unwound the frames above it.
struct GuardFrame {
  GuardFrame* next;
  void* handler;
  void* resume[5];  // __builtin_setjmp
};

GuardFrame* ChainHead() {
  GuardFrame* head;
  __asm__ volatile("movl %%fs:0, %0" : "=r"(head));
  return head;
}

void SetChainHead(GuardFrame* head) {
  __asm__ volatile("movl %0, %%fs:0" : : "r"(head) : "memory");
}

extern "C" EXCEPTION_DISPOSITION __cdecl PopMgrHostCallHandler(EXCEPTION_RECORD* record,
                                                               void* frame, CONTEXT*, void*) {
  if ((record->ExceptionFlags & kUnwindFlags) != 0 || record->ExceptionCode != kMsvcCppException)
    return ExceptionContinueSearch;
  GuardFrame* const guard = static_cast<GuardFrame*>(frame);
  // Runs the handlers of the host's frames above (their destructors) and
  // leaves this record at the head of the chain.
  RtlUnwind(guard, nullptr, record, nullptr);
  __builtin_longjmp(guard->resume, 1);
}

}  // namespace

bool CallHost(void (*body)(void*), void* context) {
  GuardFrame guard;
  guard.handler = reinterpret_cast<void*>(&PopMgrHostCallHandler);
  guard.next = ChainHead();
  if (__builtin_setjmp(guard.resume)) {
    SetChainHead(guard.next);
    return false;
  }
  SetChainHead(&guard);
  try {
    body(context);
  } catch (...) {
    // This toolchain's exception, where the host's unwinder can see this
    // library's frames (a host that shares the run-time's DLL).
    SetChainHead(guard.next);
    throw;
  }
  SetChainHead(guard.next);
  return true;
}

#else

// x64: a function of its own with this handler in its unwind information;
// the system resumes it at PopMgrCallHostResume, where it returns 0.
extern "C" int PopMgrCallHostGuarded(void (*body)(void*), void* context);
extern "C" void PopMgrCallHostResume();
__asm__(
    ".text\n"
    ".def PopMgrCallHostGuarded; .scl 3; .type 32; .endef\n"
    ".seh_proc PopMgrCallHostGuarded\n"
    "PopMgrCallHostGuarded:\n"
    "  pushq %rbp\n"
    "  .seh_pushreg %rbp\n"
    "  subq $32, %rsp\n"
    "  .seh_stackalloc 32\n"
    "  .seh_endprologue\n"
    "  .seh_handler PopMgrHostCallHandler, @except\n"
    "  movq %rcx, %rax\n"
    "  movq %rdx, %rcx\n"
    "  callq *%rax\n"
    "  movl $1, %eax\n"
    "PopMgrCallHostResume:\n"
    "  addq $32, %rsp\n"
    "  popq %rbp\n"
    "  retq\n"
    ".seh_endproc\n");

extern "C" EXCEPTION_DISPOSITION PopMgrHostCallHandler(EXCEPTION_RECORD* record, void* frame,
                                                       CONTEXT* context,
                                                       DISPATCHER_CONTEXT* dispatcher) {
  if ((record->ExceptionFlags & kUnwindFlags) != 0 || record->ExceptionCode != kMsvcCppException)
    return ExceptionContinueSearch;
  // Runs the handlers of the host's frames above (their destructors) and
  // resumes PopMgrCallHostGuarded with 0 in rax.
  RtlUnwindEx(frame, reinterpret_cast<void*>(&PopMgrCallHostResume), record, nullptr, context,
              dispatcher->HistoryTable);
  return ExceptionContinueSearch;
}

bool CallHost(void (*body)(void*), void* context) {
  return PopMgrCallHostGuarded(body, context) != 0;
}

#endif

}  // namespace PopMgr::plat
