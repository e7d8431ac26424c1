// A host program that loads PopMgrSub.dll by its full path and records what
// of its own state the library's calls leave alone: its rand() sequence, its
// C locale, COM apartment, current directory and console. It registers a
// client whose group name is not ASCII, so the Register message carries bytes
// that are not UTF-8.
//
//   state-host.exe DLL_PATH RECORD_PATH
//
// The record holds one "name=value" line each; "same_<what>=1" when the state
// after the calls equals the state before.
#include <windows.h>
#include <objbase.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "PopMgr/IPopMgr.h"
#include "support/win_host.h"
#include "support/win_process.h"
#include "text/text.h"

namespace {

std::string Narrow(const std::wstring& w) {
  std::string s;
  for (wchar_t c : w) s += c < 0x80 ? static_cast<char>(c) : '?';
  return s;
}

// A group name whose ANSI bytes are not ASCII and not UTF-8 (a lone é in code
// page 1252, 组 in 936, д in 1251); empty when the ANSI code page has none.
std::wstring NonUtf8GroupName(std::string* bytes) {
  for (const wchar_t* name : {L"grp\u00e9", L"grp\u7ec4", L"grp\u0434"}) {
    char out[16] = {};
    BOOL defaulted = FALSE;
    int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name, -1, out, sizeof out, nullptr,
                                &defaulted);
    if (n <= 1 || defaulted) continue;
    *bytes = std::string(out, static_cast<size_t>(n - 1));
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, out, n - 1, nullptr, 0) == 0)
      return name;
  }
  return std::wstring();
}

struct HostState {
  std::string locale;
  HRESULT apartment = S_OK;
  int apartmentType = -1;
  std::wstring directory;
  HANDLE in = nullptr, out = nullptr, err = nullptr;
  HWND console = nullptr;
  UINT consoleCp = 0, consoleOutputCp = 0;
  LCID threadLocale = 0;

  static HostState Capture() {
    HostState s;
    const char* locale = std::setlocale(LC_ALL, nullptr);
    s.locale = locale ? locale : "(null)";
    APTTYPE type = APTTYPE_CURRENT;
    APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
    s.apartment = CoGetApartmentType(&type, &qualifier);
    s.apartmentType = SUCCEEDED(s.apartment) ? static_cast<int>(type) : -1;
    wchar_t dir[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, dir);
    s.directory = dir;
    s.in = GetStdHandle(STD_INPUT_HANDLE);
    s.out = GetStdHandle(STD_OUTPUT_HANDLE);
    s.err = GetStdHandle(STD_ERROR_HANDLE);
    s.console = GetConsoleWindow();
    s.consoleCp = GetConsoleCP();
    s.consoleOutputCp = GetConsoleOutputCP();
    s.threadLocale = GetThreadLocale();
    return s;
  }
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: state-host DLL_PATH RECORD_PATH\n");
    return 2;
  }
  wintest::Record record(argv[2]);
  if (!record.Ok()) return 2;
  // The host's current directory is not the library's folder.
  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  SetCurrentDirectoryW(temp);
  const HostState before = HostState::Capture();
  record.Line("acp=" + std::to_string(GetACP()));

  HMODULE dll = wintest::LoadBuiltLibrary(argv[1]);
  PopMgr::IPopMgr* stub = wintest::StubOf(dll);
  if (!stub) {
    record.Line("loaded=0");
    return 3;
  }

  // The host's generator, seeded before InitStub, goes on as if nothing ran.
  std::srand(42);
  int expected[8];
  for (int& n : expected) n = std::rand();
  std::srand(42);
  record.Line("init=" + std::to_string(stub->InitStub(L"statehost")));
  bool sameRand = true;
  for (int n : expected) sameRand = sameRand && std::rand() == n;
  record.Line(std::string("same_rand=") + (sameRand ? "1" : "0"));

  std::string groupBytes;
  const std::wstring group = NonUtf8GroupName(&groupBytes);
  record.Line("group=" + PopMgr::HexBytes(groupBytes));
  wintest::FixedClient client(L"statehost.client", L"1");
  if (!group.empty()) {
    record.Line("register=" + std::to_string(stub->RegisterClient(&client, group.c_str(), 5, 60,
                                                                  L"app.exe", L"--cmd", 1)));
    stub->SendHello(&client);
    stub->PostEvent(&client, 42);
    stub->DelClient(&client);
  }
  stub->UninitStub();
  FreeLibrary(dll);

  const HostState after = HostState::Capture();
  record.Line("locale=" + before.locale);
  record.Line(std::string("same_locale=") + (after.locale == before.locale ? "1" : "0"));
  record.Line(std::string("same_apartment=") +
              (after.apartment == before.apartment && after.apartmentType == before.apartmentType
                   ? "1"
                   : "0"));
  record.Line("directory=" + Narrow(before.directory));
  record.Line(std::string("same_directory=") + (after.directory == before.directory ? "1" : "0"));
  record.Line(std::string("same_console=") +
              (after.in == before.in && after.out == before.out && after.err == before.err &&
                       after.console == before.console && after.consoleCp == before.consoleCp &&
                       after.consoleOutputCp == before.consoleOutputCp
                   ? "1"
                   : "0"));
  record.Line(std::string("same_thread_locale=") +
              (after.threadLocale == before.threadLocale ? "1" : "0"));
  record.Line("done=1");
  return 0;
}
