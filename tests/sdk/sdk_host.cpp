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
//   sdk_host crash DLL
//       The same client without a handler of its own: the fault ends the
//       process as a crash of the host.
//   sdk_host throw cpp|msvc DLL
//       Callbacks that throw: a C++ exception of this toolchain (cpp) or the
//       system exception a throw of Microsoft's run-time library raises
//       (msvc). Registers a client whose GetId throws and prints
//       "register-throwing-id=R"; registers client "b" ("register=R"),
//       whose first OnEvent throws, says hello ("hello=R"), posts event 9
//       ("post=R") and waits (10 s at most) for OnEventData of the echo of 9; prints
//       "events=E data=N" (every OnEvent's type, how many OnEventData) and
//       "host caught" if an exception reached the host's own handler. Run
//       beside a peer that answers a Hello with event 7 and echoes events;
//       exits 0 after UninitStub.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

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
  const wintest::UniqueFile file(
      CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return 0;
  unsigned char header[4096] = {};
  DWORD got = 0;
  const BOOL read = ReadFile(file.get(), header, sizeof header, &got, nullptr);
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

bool g_msvcKind = false;

// What a throw of Microsoft's run-time library raises: the code 0xE06D7363
// with its magic number, the object and its type description (and on x64
// the module they are relative to); no handler of this toolchain knows them.
[[noreturn]] void Throw(const char* what) {
  if (!g_msvcKind) throw std::runtime_error(what);
  static int object = 0;
  const ULONG_PTR parameters[4] = {0x19930520, reinterpret_cast<ULONG_PTR>(&object), 0,
                                   reinterpret_cast<ULONG_PTR>(GetModuleHandleW(nullptr))};
  RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, sizeof(void*) == 8 ? 4 : 3, parameters);
  std::abort();
}

class ThrowingIdClient : public PopMgr::ClientBase {
 public:
  int POPMGR_THISCALL GetId(wchar_t*, int) override { Throw("GetId"); }
  int POPMGR_THISCALL GetAgeStage(wchar_t* buffer, int capacity) override {
    return wintest::CopyToHost(L"s", buffer, capacity);
  }
  int POPMGR_THISCALL OnEventData(const char*, int) override { return 0; }
  int POPMGR_THISCALL OnEvent(int) override { return 0; }
};

class ThrowingEventClient : public PopMgr::ClientBase {
 public:
  int POPMGR_THISCALL GetId(wchar_t* buffer, int capacity) override {
    return wintest::CopyToHost(L"b", buffer, capacity);
  }
  int POPMGR_THISCALL GetAgeStage(wchar_t* buffer, int capacity) override {
    return wintest::CopyToHost(L"s", buffer, capacity);
  }
  int POPMGR_THISCALL OnEventData(const char*, int) override {
    InterlockedIncrement(&m_data);
    if (m_last == 9) SetEvent(m_echoed);
    return 0;
  }
  int POPMGR_THISCALL OnEvent(int event) override {
    m_events += (m_events.empty() ? "" : ",") + std::to_string(event);
    m_last = event;
    if (InterlockedIncrement(&m_calls) == 1) Throw("OnEvent");
    return 0;
  }
  int m_last = 0;
  HANDLE m_echoed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::string m_events;  // written on the working thread, read after m_echoed
  LONG m_calls = 0;
  LONG m_data = 0;
};

int RunThrowing(PopMgr::IPopMgr* stub) {
  ThrowingIdClient throwingId;
  ThrowingEventClient client;
  try {
    std::printf("register-throwing-id=%d\n",
                stub->RegisterClient(&throwingId, L"g", 1, 1, L"sdk_host.exe", L"", 0));
    std::printf("register=%d\n",
                stub->RegisterClient(&client, L"g", 1, 1, L"sdk_host.exe", L"", 0));
    std::printf("hello=%d\n", stub->SendHello(&client));
    std::printf("post=%d\n", stub->PostEvent(&client, 9));
  } catch (...) {
    std::printf("host caught\n");
  }
  WaitForSingleObject(client.m_echoed, 10000);
  std::printf("events=%s data=%ld\n", client.m_events.c_str(),
              InterlockedCompareExchange(&client.m_data, 0, 0));
  std::fflush(stdout);
  stub->DelClient(&client);
  stub->UninitStub();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "throw") == 0) {
    g_msvcKind = std::strcmp(argv[2], "msvc") == 0;
    if (!g_msvcKind && std::strcmp(argv[2], "cpp") != 0) return 2;
    PopMgr::IPopMgr* stub = wintest::StubOf(LoadLibraryA(argv[3]));
    if (!stub || !stub->InitStub(L"sdkhost")) return 1;
    return RunThrowing(stub);
  }
  const char* const mode = argc == 3 ? argv[1] : "";
  const bool fault = std::strcmp(mode, "fault") == 0;
  const bool crash = std::strcmp(mode, "crash") == 0;
  if (!fault && !crash && std::strcmp(mode, "load") != 0) {
    std::fprintf(stderr, "usage: sdk_host load|fault|crash DLL | throw cpp|msvc DLL\n");
    return 2;
  }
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
  if (fault || crash) {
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
