// Host program of the mixed-host test: one host of the product, 32-bit or
// 64-bit, beside a popup manager that answers each Hello with an event and
// echoes each client event. It loads PopMgrSub.dll by its full path, calls
// InitStub(STUB), registers the client STUB.client, says hello, posts EVENT
// and waits for two events; then it removes the client, shuts the stub down,
// unloads the library and waits until the "run" report thread has let it go.
//
//   win_mixed_host.exe DLL_PATH STUB EVENT
//
// Prints "STUB.client OnEvent event=N" per event received. Exit code 0 when
// both events arrived and the library was unloaded within the time limits.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "win_stat_hosts.h"

namespace {

constexpr DWORD kWaitMs = 20000;

// Prints each event; sets `done` at the second.
class Client : public wintest::FixedClient {
 public:
  Client(std::wstring id, HANDLE done) : FixedClient(std::move(id), L"stage1"), m_done(done) {}

  int POPMGR_THISCALL OnEvent(int event) override {
    std::printf("%ls OnEvent event=%d\n", Id().c_str(), event);
    std::fflush(stdout);
    if (InterlockedIncrement(&m_events) == 2) SetEvent(m_done);
    return 0;
  }

 private:
  const HANDLE m_done;
  LONG m_events = 0;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: win_mixed_host DLL_PATH STUB EVENT\n");
    return 2;
  }
  const std::wstring stubName = argv[2];
  const unsigned long event = std::wcstoul(argv[3], nullptr, 10);
  HMODULE dll = nullptr;
  PopMgr::IPopMgr* stub = stathost::LoadStub(argv[1], &dll);
  if (!stub) return 3;
  const wintest::UniqueHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Client client(stubName + L".client", done.get());
  std::printf("InitStub=%d\n", stub->InitStub(stubName.c_str()));
  std::printf("RegisterClient=%d\n",
              stub->RegisterClient(&client, L"mixed.group", 10, 60, L"mixed.exe", L"", 1));
  std::printf("SendHello=%d\n", stub->SendHello(&client));
  std::printf("PostEvent=%d\n", stub->PostEvent(&client, event));
  std::fflush(stdout);
  const bool both = WaitForSingleObject(done.get(), kWaitMs) == WAIT_OBJECT_0;
  stub->DelClient(&client);
  stub->UninitStub();
  FreeLibrary(dll);
  const bool unloaded = stathost::WaitUnloaded(kWaitMs);
  std::printf("events=%d unloaded=%d\n", both ? 1 : 0, unloaded ? 1 : 0);
  return both && unloaded ? 0 : 4;
}
