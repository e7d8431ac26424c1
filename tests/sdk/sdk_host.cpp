// A host of an SDK's PopMgrSub.dll, loaded from the path it is given.
//
//   sdk_host load DLL
//       GetPopMgr, InitStub, UninitStub, FreeLibrary; prints "loaded" and
//       exits 0 when each step worked.
//   sdk_host fault DLL
//       Keeps the DLL's preferred image base taken, so the loader moves it,
//       then registers a client whose table pointer points nowhere: the DLL
//       faults where it asks the client for its id. Prints
//       "fault: PopMgrSub.dll+0xOFFSET base=0xBASE address=0xADDRESS preferred=0xPREFERRED"
//       for the faulting instruction (the module that holds it, from the
//       address) and exits 3; exits 1 when no fault came.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "PopMgr/IPopMgr.h"
#include "support/win_host.h"

namespace {

uintptr_t g_preferred = 0;
PopMgr::IPopMgr* g_stub = nullptr;

// After the fault line: the stub ends (the faulting call is this thread's
// own, so its UninitStub does not wait for it), then the process, from a
// plain call with no library thread left running.
[[noreturn]] void EndAfterFault() {
  if (g_stub) g_stub->UninitStub();
  TerminateProcess(GetCurrentProcess(), 3);
  ExitProcess(3);
}

LONG CALLBACK OnFault(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION)
    return EXCEPTION_CONTINUE_SEARCH;
  const auto address = reinterpret_cast<uintptr_t>(info->ExceptionRecord->ExceptionAddress);
  HMODULE module = nullptr;
  wchar_t path[MAX_PATH] = L"?";
  if (GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(info->ExceptionRecord->ExceptionAddress), &module))
    GetModuleFileNameW(module, path, MAX_PATH);
  const wchar_t* name = std::wcsrchr(path, L'\\');
  const auto base = reinterpret_cast<uintptr_t>(module);
  std::printf("fault: %ls+0x%llx base=0x%llx address=0x%llx preferred=0x%llx\n",
              name ? name + 1 : path, static_cast<unsigned long long>(address - base),
              static_cast<unsigned long long>(base), static_cast<unsigned long long>(address),
              static_cast<unsigned long long>(g_preferred));
  std::fflush(stdout);
  return wintest::ContinueIn(info, &EndAfterFault);
}

// The ImageBase of the PE file at `path`, 0 when it cannot be read.
uintptr_t PreferredBase(const char* path) {
  HANDLE file =
      CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  unsigned char header[4096] = {};
  DWORD got = 0;
  const BOOL read = ReadFile(file, header, sizeof header, &got, nullptr);
  CloseHandle(file);
  IMAGE_DOS_HEADER dos;
  IMAGE_NT_HEADERS nt;
  if (!read || got < sizeof dos) return 0;
  std::memcpy(&dos, header, sizeof dos);
  if (dos.e_lfanew <= 0 || static_cast<DWORD>(dos.e_lfanew) + sizeof nt > got) return 0;
  std::memcpy(&nt, header + dos.e_lfanew, sizeof nt);  // this program's own architecture
  return static_cast<uintptr_t>(nt.OptionalHeader.ImageBase);
}

// A client object whose first word, the table pointer, points into the
// unmapped first page.
struct BadClient {
  uintptr_t table = 0x10;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "load") != 0 && std::strcmp(argv[1], "fault") != 0)) {
    std::fprintf(stderr, "usage: sdk_host load|fault DLL\n");
    return 2;
  }
  const bool fault = std::strcmp(argv[1], "fault") == 0;
  if (fault) {
    g_preferred = PreferredBase(argv[2]);
    if (!g_preferred ||
        !VirtualAlloc(reinterpret_cast<void*>(g_preferred), 0x10000, MEM_RESERVE, PAGE_NOACCESS)) {
      std::fprintf(stderr, "sdk_host: cannot take the preferred base of %s\n", argv[2]);
      return 1;
    }
    AddVectoredExceptionHandler(1, OnFault);
  }
  HMODULE dll = LoadLibraryA(argv[2]);
  PopMgr::IPopMgr* stub = wintest::StubOf(dll);
  if (!stub) {
    std::fprintf(stderr, "sdk_host: %s: no GetPopMgr (error %lu)\n", argv[2], GetLastError());
    return 1;
  }
  g_stub = stub;
  if (!stub->InitStub(L"sdkhost")) {
    std::fprintf(stderr, "sdk_host: InitStub failed\n");
    return 1;
  }
  if (fault) {
    BadClient bad;
    stub->RegisterClient(reinterpret_cast<IPopMgrClient*>(&bad), L"group", 1, 1, L"sdk_host.exe",
                         L"", 0);
    std::fprintf(stderr, "sdk_host: RegisterClient returned without a fault\n");
    return 1;
  }
  stub->UninitStub();
  FreeLibrary(dll);
  std::printf("loaded\n");
  return 0;
}
