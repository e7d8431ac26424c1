// demo-host: a host program as a product's desktop program would be one. It
// loads PopMgrSub.dll from its own folder, gets GetPopMgr by name (or, built
// with DEMO_HOST_LINKED, calls it through the import library), registers
// two clients (one with RegisterClient, one with a serialised Register),
// says hello for both, posts one event for each, prints every callback it
// receives, removes its clients and shuts the stub down.
//
// Run it beside popmgr-peer started with --hello-event 7 --echo-events: each
// client then receives event 7 and the event it posted. Exit code 0 when all
// of them arrived within the time limit.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "PopMgr/IPopMgr.h"

namespace {

constexpr DWORD kWaitMs = 10000;

// Protocol-buffer wire encoding of the few fields the demo needs.
void PutVarint(std::string* out, unsigned long long value) {
  do {
    unsigned char c = value & 0x7F;
    value >>= 7;
    if (value) c |= 0x80;
    out->push_back(static_cast<char>(c));
  } while (value);
}
void PutString(std::string* out, int field, const std::string& text) {
  if (text.empty()) return;
  PutVarint(out, (field << 3) | 2);
  PutVarint(out, text.size());
  *out += text;
}
void PutInt(std::string* out, int field, long long value) {
  if (!value) return;
  PutVarint(out, field << 3);
  PutVarint(out, static_cast<unsigned long long>(value));
}

// Reads id (field 2) and type (field 3) of a PopMgrToClientEvent.
void ReadEvent(const char* data, int length, std::string* id, long long* type) {
  int pos = 0;
  auto varint = [&](unsigned long long* v) {
    *v = 0;
    for (int shift = 0; pos < length && shift < 64; shift += 7) {
      unsigned char c = static_cast<unsigned char>(data[pos++]);
      *v |= static_cast<unsigned long long>(c & 0x7F) << shift;
      if (!(c & 0x80)) return true;
    }
    return false;
  };
  while (pos < length) {
    unsigned long long tag, v;
    if (!varint(&tag)) return;
    if ((tag & 7) == 0) {
      if (!varint(&v)) return;
      if ((tag >> 3) == 3) *type = static_cast<int>(static_cast<unsigned>(v));
    } else if ((tag & 7) == 2) {
      if (!varint(&v) || v > static_cast<unsigned long long>(length - pos)) return;
      if ((tag >> 3) == 2) id->assign(data + pos, static_cast<size_t>(v));
      pos += static_cast<int>(v);
    } else {
      return;
    }
  }
}

std::string Narrow(const wchar_t* text) {
  char buf[512];
  int n = WideCharToMultiByte(CP_ACP, 0, text, -1, buf, sizeof buf, nullptr, nullptr);
  return n > 0 ? std::string(buf) : std::string();
}

std::string HexOf(const char* data, int length) {
  std::string out;
  char b[4];
  for (int i = 0; i < length; ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(data[i]));
    out += b;
  }
  return out;
}

__attribute__((format(printf, 1, 2))) void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::printf("\n");
  std::fflush(stdout);
}

// One client: its id and age stage, and the callbacks it expects.
// ClientBase supplies slot 0, so the class compiles with GCC and Microsoft's compiler alike.
class DemoClient : public PopMgr::ClientBase {
 public:
  DemoClient(const wchar_t* id, const wchar_t* ageStage, HANDLE done, LONG* pending)
      : m_id(id), m_ageStage(ageStage), m_done(done), m_pending(pending) {}

  int POPMGR_THISCALL GetId(wchar_t* buffer, int capacity) override {
    return Copy(m_id, buffer, capacity);
  }
  int POPMGR_THISCALL GetAgeStage(wchar_t* buffer, int capacity) override {
    return Copy(m_ageStage, buffer, capacity);
  }
  int POPMGR_THISCALL OnEvent(int event) override {
    std::printf("callback client=%s OnEvent event=%d thread=%lu\n", Narrow(m_id).c_str(), event,
                GetCurrentThreadId());
    std::fflush(stdout);
    return 0;
  }
  int POPMGR_THISCALL OnEventData(const char* data, int length) override {
    std::string id;
    long long type = 0;
    ReadEvent(data, length, &id, &type);
    std::printf("callback client=%s OnEventData length=%d id=%s type=%lld bytes=%s\n",
                Narrow(m_id).c_str(), length, id.c_str(), type, HexOf(data, length).c_str());
    std::fflush(stdout);
    if (InterlockedDecrement(m_pending) == 0) SetEvent(m_done);
    return 0;
  }

 private:
  static int Copy(const wchar_t* text, wchar_t* buffer, int capacity) {
    if (capacity <= 0) return 0;
    wcsncpy(buffer, text, capacity - 1);
    buffer[capacity - 1] = 0;
    return static_cast<int>(wcslen(buffer));
  }

  const wchar_t* m_id;
  const wchar_t* m_ageStage;
  HANDLE m_done;
  LONG* m_pending;
};

}  // namespace

#if defined(DEMO_HOST_LINKED)
// The DLL is loaded with the program; GetPopMgr comes from the import library.
struct Library {
  bool Load() { return true; }
  PFN_GetPopMgr GetPopMgrEntry() { return &GetPopMgr; }
  void Free() {}
};
#else
// Loads PopMgrSub.dll from the program's own folder.
struct Library {
  bool Load() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return false;
    wchar_t* slash = wcsrchr(path, L'\\');
    if (!slash || (slash - path) + 16 >= MAX_PATH) return false;
    wcscpy(slash + 1, L"PopMgrSub.dll");
    module = LoadLibraryW(path);
    return module != nullptr;
  }
  // Through void*: a direct cast from FARPROC warns under -Wcast-function-type.
  PFN_GetPopMgr GetPopMgrEntry() {
    return reinterpret_cast<PFN_GetPopMgr>(
        reinterpret_cast<void*>(GetProcAddress(module, "GetPopMgr")));
  }
  void Free() { FreeLibrary(module); }
  HMODULE module = nullptr;
};
#endif

int main() {
  Library library;
  if (!library.Load()) {
    Say("host: cannot load PopMgrSub.dll (error %lu)", GetLastError());
    return 1;
  }
  PFN_GetPopMgr getPopMgr = library.GetPopMgrEntry();
  if (!getPopMgr) {
    Say("host: PopMgrSub.dll has no GetPopMgr");
    library.Free();
    return 1;
  }
  Say("host: headers %s", POPMGR_VERSION_STRING);
  PopMgr::IPopMgr* stub = getPopMgr();
  if (!stub) {
    Say("host: GetPopMgr returned null");
    library.Free();
    return 1;
  }

  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  LONG pending = 4;  // two events for each client
  DemoClient news(L"demo.news", L"stage1", done, &pending);
  DemoClient update(L"demo.update", L"stage1", done, &pending);

  Say("host: InitStub(demo) = %d", stub->InitStub(L"demo"));
  Say("host: RegisterClient(demo.news) = %d",
      stub->RegisterClient(&news, L"demo.group", 10, 60, L"news.exe", L"--show", 1));
  std::string reg;
  PutString(&reg, 1, "demo.group");
  PutString(&reg, 2, "demo.update");
  PutInt(&reg, 3, 5);
  PutString(&reg, 4, "update.exe");
  PutInt(&reg, 7, 120);
  PutString(&reg, 8, "stage1");
  Say("host: RegisterClientPb(demo.update) = %d",
      stub->RegisterClientPb(&update, reg.data(), static_cast<int>(reg.size())));
  Say("host: SendHello(demo.news) = %d", stub->SendHello(&news));
  Say("host: SendHello(demo.update) = %d", stub->SendHello(&update));
  Say("host: PostEvent(demo.news, 42) = %d", stub->PostEvent(&news, 42));
  std::string event;
  PutString(&event, 1, "demo.group");
  PutString(&event, 2, "demo.update");
  PutInt(&event, 3, 43);
  Say("host: PostEventPb(demo.update, 43) = %d",
      stub->PostEventPb(&update, event.data(), static_cast<int>(event.size())));

  const bool all = WaitForSingleObject(done, kWaitMs) == WAIT_OBJECT_0;
  if (all)
    Say("host: every callback arrived");
  else
    Say("host: callbacks missing: %ld", InterlockedCompareExchange(&pending, 0, 0));

  stub->DelClient(&news);
  stub->DelClient(&update);
  Say("host: clients removed");
  stub->UninitStub();
  Say("host: UninitStub returned");
  CloseHandle(done);
  library.Free();
  return all ? 0 : 3;
}
