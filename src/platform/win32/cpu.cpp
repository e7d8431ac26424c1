#include "platform/cpu.h"

#include <windows.h>

#if defined(__i386__)

#include "platform/win32/win32_resource.h"

// CPUID in a routine of its own, so that a vectored exception handler can
// recognise the instruction by its address and resume at the fault exit.
//   int popmgr_cpuid(uint32_t leaf, uint32_t regs[4]);  1 done, 0 faulted
#define POPMGR_SYM(name) POPMGR_SYM_PREFIXED(__USER_LABEL_PREFIX__, name)
#define POPMGR_SYM_PREFIXED(prefix, name) POPMGR_SYM_TEXT(prefix, name)
#define POPMGR_SYM_TEXT(prefix, name) #prefix #name

asm(".text\n"
    ".p2align 4\n"
    ".globl " POPMGR_SYM(popmgr_cpuid) "\n"
    POPMGR_SYM(popmgr_cpuid) ":\n"
    "  pushl %ebx\n"
    "  pushl %edi\n"
    "  movl 12(%esp), %eax\n"
    "  movl 16(%esp), %edi\n"
    "  xorl %ecx, %ecx\n"
    ".globl " POPMGR_SYM(popmgr_cpuid_insn) "\n"
    POPMGR_SYM(popmgr_cpuid_insn) ":\n"
    "  cpuid\n"
    "  movl %eax, 0(%edi)\n"
    "  movl %ebx, 4(%edi)\n"
    "  movl %ecx, 8(%edi)\n"
    "  movl %edx, 12(%edi)\n"
    "  movl $1, %eax\n"
    "  jmp 1f\n"
    ".globl " POPMGR_SYM(popmgr_cpuid_fault) "\n"
    POPMGR_SYM(popmgr_cpuid_fault) ":\n"
    "  xorl %eax, %eax\n"
    "1:\n"
    "  popl %edi\n"
    "  popl %ebx\n"
    "  ret\n");

extern "C" int popmgr_cpuid(uint32_t leaf, uint32_t* regs);
extern "C" char popmgr_cpuid_insn[];
extern "C" char popmgr_cpuid_fault[];

namespace PopMgr::plat {
namespace {

LONG CALLBACK CpuidFaultHandler(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionAddress != static_cast<void*>(popmgr_cpuid_insn))
    return EXCEPTION_CONTINUE_SEARCH;
  info->ContextRecord->Eip = reinterpret_cast<DWORD>(popmgr_cpuid_fault);
  return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

bool Cpuid(uint32_t leaf, CpuidRegs* regs) {
  uint32_t r[4] = {};
  win32::UniqueVectoredHandler guard(AddVectoredExceptionHandler(1, CpuidFaultHandler));
  if (!popmgr_cpuid(leaf, r)) return false;
  *regs = CpuidRegs{r[0], r[1], r[2], r[3]};
  return true;
}

}  // namespace PopMgr::plat

#else  // other targets: no guard

#include <cpuid.h>

namespace PopMgr::plat {

bool Cpuid(uint32_t leaf, CpuidRegs* regs) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(leaf, 0, a, b, c, d);
  *regs = CpuidRegs{a, b, c, d};
  return true;
}

}  // namespace PopMgr::plat

#endif
