// PopMgr/IPopMgr.h in a C++ host built for Microsoft's ABI (clang
// --target=i686-pc-windows-msvc, lld-link, PopMgrSub.lib of the SDK), without
// a C runtime: a client derived from PopMgr::ClientBase, as the same class
// compiles with MinGW. The exit code is 0, or the number of the first check
// that failed.
#include "PopMgr/IPopMgr.h"

extern "C" __declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
// What the compiler's virtual tables refer to; never called here.
extern "C" int __cdecl _purecall() {
  ExitProcess(90);
  return 0;
}
void operator delete(void*) noexcept {}
void operator delete(void*, unsigned int) noexcept {}

namespace {

class Client : public PopMgr::ClientBase {
 public:
  int POPMGR_THISCALL GetId(PopMgrWChar* buffer, int capacity) override {
    return Write(buffer, capacity, L"msvc.cpp.client");
  }
  int POPMGR_THISCALL GetAgeStage(PopMgrWChar* buffer, int capacity) override {
    return Write(buffer, capacity, L"s1");
  }
  int POPMGR_THISCALL OnEventData(const char*, int) override { return 0; }
  int POPMGR_THISCALL OnEvent(int) override { return 0; }
  int asked = 0;

 private:
  int Write(PopMgrWChar* buffer, int capacity, const wchar_t* text) {
    ++asked;
    int i = 0;
    for (; text[i] && i < capacity - 1; ++i) buffer[i] = text[i];
    buffer[i] = 0;
    return i;
  }
};

unsigned int Run() {
  static_assert(POPMGR_VERSION >= 0x01000000, "version macro");
  Client client;
  PopMgr::IPopMgr* stub = GetPopMgr();
  if (!stub) return 1;
  if (stub->InitStub(L"msvccpp") != 1) return 2;
  if (stub->RegisterClient(&client, L"g", 1, 2, L"m.exe", nullptr, 3) != 1) return 3;
  if (client.asked != 2) return 4;
  if (stub->SendHello(&client) != 1) return 5;
  if (stub->PostEvent(&client, 42) != 1) return 6;
  stub->DelClient(&client);
  if (stub->SendHello(&client) != 0) return 7;  // removed
  stub->UninitStub();
  return 0;
}

}  // namespace

extern "C" void __cdecl mainCRTStartup() { ExitProcess(Run()); }
