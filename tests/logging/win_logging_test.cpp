// Windows (Wine) tests of the logger with the real API: the file's bytes
// under the roaming application-data folder, the 1 GiB rule on a sparse file,
// and two processes appending to one file.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "logging/smart_log.h"
#include "platform/fs.h"
#include "product/wine/wine_install.h"
#include "stub/stub_log.h"
#include "support/win_files.h"

using namespace PopMgr;

using wine_install::Installation;
using wine_install::U;
using wintest::MakeSizedFile;

namespace {

std::wstring Wide(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }

std::u16string AppData() { return plat::AppDataFolder(); }

// "yyyy-mm-dd hh:mm:ss " at `at`.
bool IsStamp(const std::string& s, size_t at) {
  const char* shape = "dddd-dd-dd dd:dd:dd ";
  for (size_t i = 0; shape[i]; ++i) {
    if (at + i >= s.size()) return false;
    char c = s[at + i];
    if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return false;
  }
  return true;
}

std::wstring ExeName() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p = path;
  std::wstring name = p.substr(p.rfind(L'\\') + 1);
  return name.substr(0, name.rfind(L'.'));
}

TEST(WineLogger, FileBytesUnderAppData) {
  Installation install(L"log", true);
  ASSERT_TRUE(install.Ok());
  const std::u16string log_folder = AppData() + u"\\Vistra\\Log";
  const std::u16string marker = log_folder + u"\\PopMgr.log.on";
  const std::u16string log = log_folder + u"\\" + U(ExeName()) + u"_PopMgrStub.log";
  ASSERT_TRUE(plat::CreateFolderTree(log_folder));
  plat::DeleteFileAt(log);
  {
    plat::AppendFile touch = plat::AppendFile::Open(marker);
    ASSERT_TRUE(touch.valid());
  }

  EXPECT_EQ(PopMgr::StubLogMarkerFolder(), log_folder);
  g_SmartLogger.Init(log_folder);
  ASSERT_EQ(g_bLogOn.load(), 1);
  EXPECT_EQ(g_SmartLogger.LogPath(), log_folder + u"\\" + U(ExeName()) + u"_popmgr.log");
  EXPECT_EQ(PopMgr::BuildStubLogPath(), log);
  g_SmartLogger.SetLogFile(PopMgr::BuildStubLogPath());
  SmartLogW(u"Start init stub %s", u"wine_zelt");
  SmartLogW(u"\u5df2\u7ecf\u6ce8\u518c %d%%", 7);
  SmartLogA("ansi %s,%x", "a", 255);
  SmartLogW(u"%s", std::u16string(512, u'x'));  // too long: dropped

  std::string bytes = wintest::ReadAll(Wide(log));
  const std::string head = "\r\r\n================== Start Log:";
  ASSERT_GT(bytes.size(), head.size() + 20);
  EXPECT_EQ(bytes.substr(0, head.size()), head);
  size_t at = head.size();
  EXPECT_TRUE(IsStamp(bytes, at));
  at += 20;
  const std::string tail = " ==================\r\n";
  EXPECT_EQ(bytes.substr(at, tail.size()), tail);
  at += tail.size();
  for (const std::string& line :
       {std::string("Start init stub wine_zelt"),
        std::string("\xD2\xD1\xBE\xAD\xD7\xA2\xB2\xE1 7%"), std::string("ansi a,ff")}) {
    EXPECT_TRUE(IsStamp(bytes, at)) << at;
    at += 20;
    EXPECT_EQ(bytes.substr(at, line.size() + 2), line + "\r\n");
    at += line.size() + 2;
  }
  EXPECT_EQ(at, bytes.size());

  g_bLogOn.store(0);
  plat::DeleteFileAt(log);
  plat::DeleteFileAt(marker);
  RemoveDirectoryW(Wide(log_folder).c_str());
}

TEST(WineLogger, OneGibibyteRule) {
  const std::u16string path = AppData() + u"\\popmgr_size_test.log";
  const LONGLONG kGiB = 1073741824;
  CSmartLogger logger;

  ASSERT_TRUE(MakeSizedFile(Wide(path), kGiB));
  logger.SetLogFile(path);
  EXPECT_TRUE(plat::PathExists(path));

  ASSERT_TRUE(MakeSizedFile(Wide(path), kGiB + 1));
  {
    // Held open by another writer: the size cannot be read, the file stays.
    plat::AppendFile other = plat::AppendFile::Open(path);
    ASSERT_TRUE(other.valid());
    logger.SetLogFile(path);
    EXPECT_TRUE(plat::PathExists(path));
  }
  logger.SetLogFile(path);
  EXPECT_FALSE(plat::PathExists(path));
}

constexpr int kLinesEach = 200;

// Child mode: appends kLinesEach lines tagged `tag` to `path`.
int RunWriter(const std::wstring& path, const std::wstring& tag) {
  CSmartLogger logger;
  logger.SetLogFile(U(path));
  for (int i = 0; i < kLinesEach; ++i) {
    logger.AddLine(U(tag) + u" line");
    if (logger.Flush() != 1) return 3;
  }
  return 0;
}

TEST(WineLogger, TwoProcessesAppendToOneFile) {
  const std::u16string path = AppData() + u"\\popmgr_two_writers.log";
  plat::DeleteFileAt(path);
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(exe) + L"\" --append-lines \"" + Wide(path) + L"\" b";
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi = {};
  ASSERT_TRUE(
      CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  const PopMgr::plat::win32::UniqueHandle thread(pi.hThread), process(pi.hProcess);
  int own = RunWriter(Wide(path), L"a");
  DWORD waited = WaitForSingleObject(process.get(), 60000);
  if (waited != WAIT_OBJECT_0) TerminateProcess(process.get(), 9);
  DWORD code = 1;
  GetExitCodeProcess(process.get(), &code);
  ASSERT_EQ(waited, WAIT_OBJECT_0);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(own, 0);

  std::string bytes = wintest::ReadAll(Wide(path));
  int a = 0, b = 0, headers = 0;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find("\r\n", start);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(start, end - start);
    start = end + 2;
    if (line == "\r") continue;  // the header's leading CR
    if (line.find("Start Log:") != std::string::npos) {
      ++headers;
      continue;
    }
    if (IsStamp(line, 0) && line.substr(20) == "a line")
      ++a;
    else if (IsStamp(line, 0) && line.substr(20) == "b line")
      ++b;
    else
      ADD_FAILURE() << "torn line: " << line;
  }
  EXPECT_EQ(headers, 2);
  EXPECT_EQ(a, kLinesEach);
  EXPECT_EQ(b, kLinesEach);
  plat::DeleteFileAt(path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--append-lines") {
    int n = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!wargv || n != 4) return 2;
    int rc = RunWriter(wargv[2], wargv[3]);
    LocalFree(wargv);
    return rc;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
