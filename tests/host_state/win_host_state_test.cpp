// PopMgrSub.dll in a real host under Wine (state-host.exe): what it stores in
// the registry, byte for byte as RegQueryValueExW returns it; the host's
// rand() sequence, locale, COM apartment, current directory and console,
// untouched; the protobuf runtime's report of a group name that is not UTF-8
// in the stub's log, and nothing on the host's standard error.
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <map>
#include <string>

#include "support/win_process.h"

namespace {

constexpr wchar_t kMidKey[] = L"Software\\Corvid2\\Renova";
constexpr wchar_t kMid2Key[] = L"SOFTWARE\\ComCorvid";
constexpr wchar_t kNoProductFolder[] = L"S-9DAD19F1-152D-4144-AEE5-2B4B4259C8BF";
constexpr DWORD kHostWaitMs = 90000;

std::wstring AppData() {
  wchar_t path[MAX_PATH] = {};
  SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path);
  return path;
}

std::wstring Marker() { return AppData() + L"\\" + kNoProductFolder + L"\\Log\\PopMgr.log.on"; }
// Without a product the stub's log lies directly in APPDATA\Log.
std::wstring StubLog() { return AppData() + L"\\Log\\state-host_PopMgrStub.log"; }

void SetMarker(bool on) {
  if (!on) {
    DeleteFileW(Marker().c_str());
    return;
  }
  std::wstring folder = Marker().substr(0, Marker().rfind(L'\\'));
  SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
  ASSERT_TRUE(wintest::UniqueFile(CreateFileW(Marker().c_str(), GENERIC_WRITE, 0, nullptr,
                                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr))
                  .valid());
}

// Type and byte count of a value, as RegQueryValueExW reports them; false
// when it cannot be read.
bool StoredSize(const wchar_t* keyPath, REGSAM view, const wchar_t* name, DWORD* type,
                DWORD* size) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS)
    return false;
  *size = 0;
  const bool ok = RegQueryValueExW(key, name, nullptr, type, nullptr, size) == ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

void DeleteValue(const wchar_t* keyPath, REGSAM view, const wchar_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_SET_VALUE | view, &key) != ERROR_SUCCESS)
    return;
  RegDeleteValueW(key, name);
  RegCloseKey(key);
}

// A stored "mid" of 63 characters is invalid: the host's run replaces it and
// keeps it in "mid_old".
void PrepareRegistry() {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMidKey, 0, nullptr, 0,
                            KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::wstring old(63, L'a');
  ASSERT_EQ(RegSetValueExW(key, L"mid", 0, REG_SZ, reinterpret_cast<const BYTE*>(old.c_str()),
                           static_cast<DWORD>((old.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegDeleteValueW(key, L"mid_old");
  RegCloseKey(key);
  DeleteValue(kMid2Key, KEY_WOW64_32KEY, L"m2");
  DeleteValue(kMid2Key, KEY_WOW64_32KEY, L"m2_old");
}

// One run of the host with its standard output and error in files of their
// own; the host is ended by its handle if it outlives the wait.
struct HostRun {
  std::map<std::string, std::string> record;
  std::string out, err;
  long exitCode = -1;
};

HostRun RunHost() {
  HostRun run;
  const std::wstring recordPath = wintest::TempFile(L"state-record");
  const std::wstring outPath = wintest::TempFile(L"state-out");
  const std::wstring errPath = wintest::TempFile(L"state-err");
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  auto open = [&](const std::wstring& path) {
    return wintest::UniqueFile(CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_ALWAYS,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
  };
  wintest::UniqueFile in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                     OPEN_EXISTING, 0, nullptr));
  wintest::UniqueFile out = open(outPath), err = open(errPath);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in.get();
  si.hStdOutput = out.get();
  si.hStdError = err.get();
  std::wstring cmd = L"\"" + wintest::Here() + L"state-host.exe\" \"" + wintest::Here() +
                     L"PopMgrSub.dll\" \"" + recordPath + L"\"";
  PROCESS_INFORMATION pi{};
  const BOOL started =
      CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  in.reset();
  out.reset();
  err.reset();
  EXPECT_TRUE(started);
  if (!started) return run;
  const wintest::UniqueHandle thread(pi.hThread), process(pi.hProcess);
  if (WaitForSingleObject(process.get(), kHostWaitMs) == WAIT_OBJECT_0) {
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    run.exitCode = static_cast<long>(code);
  } else {
    ADD_FAILURE() << "state-host did not end in time; ended by its handle";
    TerminateProcess(process.get(), 99);
    WaitForSingleObject(process.get(), 10000);
  }
  for (const std::string& line : wintest::Lines(recordPath)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) run.record[line.substr(0, eq)] = line.substr(eq + 1);
  }
  run.out = wintest::ReadAll(outPath);
  run.err = wintest::ReadAll(errPath);
  DeleteFileW(recordPath.c_str());
  DeleteFileW(outPath.c_str());
  DeleteFileW(errPath.c_str());
  return run;
}

void ExpectHostStateUntouched(HostRun& run) {
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(run.record["done"], "1");
  EXPECT_EQ(run.record["init"], "1");
  for (const char* what : {"same_rand", "same_locale", "same_apartment", "same_directory",
                           "same_console", "same_thread_locale"})
    EXPECT_EQ(run.record[what], "1") << what;
}

TEST(HostState, StoredValuesAndHostStateWithLoggingOn) {
  PrepareRegistry();
  SetMarker(true);
  DeleteFileW(StubLog().c_str());
  HostRun run = RunHost();
  ExpectHostStateUntouched(run);
  ASSERT_FALSE(run.record["group"].empty())
      << "no non-UTF-8 group name in code page " << run.record["acp"];
  EXPECT_EQ(run.record["register"], "1");

  // Nothing on standard error; the report is in the stub's log, without the
  // build machine's path.
  EXPECT_EQ(run.err, "");
  const std::string log = wintest::ReadAll(StubLog());
  EXPECT_NE(log.find("[libprotobuf ERROR] String field 'PopMgrPb.Register.groupid' contains "
                     "invalid UTF-8 data"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(".cc:"), std::string::npos) << log;

  // Text and terminator, as RegQueryValueExW returns them.
  DWORD type = 0, size = 0;
  ASSERT_TRUE(StoredSize(kMidKey, KEY_WOW64_32KEY, L"mid", &type, &size));
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, 130u);
  ASSERT_TRUE(StoredSize(kMidKey, KEY_WOW64_32KEY, L"mid_old", &type, &size));
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, 128u);  // 63 characters and the null
  ASSERT_TRUE(StoredSize(kMid2Key, KEY_WOW64_32KEY, L"m2", &type, &size));
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, 90u);

  SetMarker(false);
  DeleteFileW(StubLog().c_str());
}

TEST(HostState, NothingOnStandardErrorWithLoggingOff) {
  SetMarker(false);
  DeleteFileW(StubLog().c_str());
  HostRun run = RunHost();
  ExpectHostStateUntouched(run);
  EXPECT_EQ(run.record["register"], "1");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(GetFileAttributesW(StubLog().c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
