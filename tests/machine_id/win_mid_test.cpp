// The machine id and the OS version check on the real system (under Wine in
// CI): the id is stored under HKLM and a second process of this program finds
// it there. Prints what each hardware source found.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "machine_id/disk_serial.h"
#include "machine_id/mac_address.h"
#include "machine_id/mid.h"
#include "machine_id/processor_text.h"
#include "machine_id/os_version.h"
#include "platform/osversion.h"
#include "product/version_resource.h"

using namespace PopMgr;

namespace {

constexpr wchar_t kKey[] = L"Software\\Corvid2\\Renova";
// Carries the path of the answer file and also acts as the switch: without it the child test skips
// itself.
constexpr wchar_t kChildEnv[] = L"POPMGR_MID_CHILD_OUT";
constexpr DWORD kChildWaitMs = 60000;

// Stops at the terminating zero, so the input must have one.
std::string Narrow(const char16_t* s) {
  std::string r;
  for (; *s; ++s) r.push_back(static_cast<char>(*s));
  return r;
}

// Only lowercase passes: an id printed in capitals would count as a different text when ids are
// compared or hashed.
bool IsLowerHexId(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string Hash(const std::string& text) {
  char out[64] = {};
  HashMID(text.c_str(), out, sizeof(out));
  return out;
}

// The key in the 32-bit view, where both builds keep the id.
HKEY OpenKey(REGSAM access) {
  // RegCreateKeyExW makes the key when it is missing, so even a read leaves an empty key behind.
  // The caller closes the handle; nullptr means that the key could not be opened or made.
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, access | KEY_WOW64_32KEY, nullptr,
                      &key, nullptr) != ERROR_SUCCESS)
    return nullptr;
  return key;
}

// A value of the key through the plain API, as text.
bool ReadValue(const wchar_t* name, std::string* text) {
  HKEY key = OpenKey(KEY_QUERY_VALUE);
  if (!key) return false;
  wchar_t data[512] = {};
  // Leaves the last element zero, so the loop below finds an end even when the stored string has
  // no terminator. On failure *text keeps its old content.
  DWORD size = sizeof(data) - sizeof(wchar_t);
  DWORD type = 0;
  const bool read = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data),
                                     &size) == ERROR_SUCCESS &&
                    type == REG_SZ;
  RegCloseKey(key);
  if (!read) return false;
  text->clear();
  for (const wchar_t* p = data; *p; ++p) text->push_back(static_cast<char>(*p));
  return true;
}

// ASSERT_NE needs a void function and returns from this helper only; the calling test goes on
// after a failure here.
void WriteValue(const wchar_t* name, const std::string& text) {
  const std::wstring w(text.begin(), text.end());
  HKEY key = OpenKey(KEY_SET_VALUE);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                           static_cast<DWORD>(w.size() * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// Results are ignored because a value that isn't there is already in the wanted state. Both names
// go, since storing a new id can move the earlier one to mid_old.
void DeleteValues() {
  HKEY key = OpenKey(KEY_SET_VALUE);
  if (!key) return;
  RegDeleteValueW(key, L"mid");
  RegDeleteValueW(key, L"mid_old");
  RegCloseKey(key);
}

// Owns a process handle; a child still running when the owner goes is ended.
struct ChildProcess {
  PROCESS_INFORMATION pi{};
  ~ChildProcess() {
    if (pi.hProcess) {
      // A wait of zero only asks for the state: WAIT_TIMEOUT means still running. Closing the
      // handle alone would not end the child.
      if (WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi.hProcess, 99);
      CloseHandle(pi.hProcess);
    }
    if (pi.hThread) CloseHandle(pi.hThread);
  }
};

// Runs this program again with only the child test; returns what it wrote.
std::string RunChild() {
  // The answer travels through a temporary file: its path goes to the child in the environment,
  // the child writes one line and exits, and the file is read and removed. An empty string means
  // that there was no answer.
  wchar_t exe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  wchar_t dir[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, dir);
  wchar_t out_path[MAX_PATH] = {};
  // With 0 as the number, Windows picks an unused name and creates the file, which reserves it.
  // The child then overwrites it.
  GetTempFileNameW(dir, L"mid", 0, out_path);
  std::wstring cmd = L"\"" + std::wstring(exe) + L"\" --gtest_filter=WinMidChild.*";
  // Must be set before CreateProcessW, which copies the environment, and is cleared right after it
  // so that the child test still skips in this process.
  SetEnvironmentVariableW(kChildEnv, out_path);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  ChildProcess child;
  BOOL started = CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                                &child.pi);
  SetEnvironmentVariableW(kChildEnv, nullptr);
  EXPECT_TRUE(started);
  if (!started) return std::string();
  // On a timeout the function carries on: the exit code then reads as still active, so that check
  // fails too, and the owner ends the child on return.
  EXPECT_EQ(WaitForSingleObject(child.pi.hProcess, kChildWaitMs), WAIT_OBJECT_0)
      << "child did not end in time; ended by the owner";
  DWORD code = 1;
  GetExitCodeProcess(child.pi.hProcess, &code);
  EXPECT_EQ(code, 0u);
  std::ifstream in(out_path);
  std::stringstream text;
  text << in.rdbuf();
  // Closed first, because Windows refuses to delete a file that this stream still holds open.
  in.close();
  DeleteFileW(out_path);
  return text.str();
}

// The child: reports whether the cache held an id and what GetMID returned.
TEST(WinMidChild, ReportsTheId) {
  wchar_t path[MAX_PATH] = {};
  if (!GetEnvironmentVariableW(kChildEnv, path, MAX_PATH)) GTEST_SKIP() << "parent run only";
  char cached[64] = {};
  // The cache is read before GetMID, which may store an id itself and would then make a computed
  // id look like a cached one.
  bool from_cache = ReadCachedMID(cached, sizeof(cached));
  char16_t id[260] = {};
  ASSERT_EQ(GetMID(id, 260), 1);
  FILE* f = _wfopen(path, L"w");
  ASSERT_NE(f, nullptr);
  std::fprintf(f, "%s %s %s", from_cache ? "cached" : "computed", cached, Narrow(id).c_str());
  std::fclose(f);
}

TEST(WinMid, StoredIdIsFoundBySecondProcess) {
  // Clears what an earlier run stored, so the value read below comes from this call.
  DeleteValues();
  char16_t wide[260] = {};
  ASSERT_EQ(GetMID(wide, 260), 1);
  const std::string id = Narrow(wide);
  EXPECT_TRUE(IsLowerHexId(id)) << id;
  std::printf("GetMID: %s\n", id.c_str());

  std::string stored;
  ASSERT_TRUE(ReadValue(L"mid", &stored));
  // The stored text is the id with the hash of the id appended, the same form that the planted
  // entry below has to take.
  EXPECT_EQ(stored, id + Hash(id));

  // One comparison covers three things: the second process found a valid cache entry, the entry
  // holds this id, and GetMID returned it.
  EXPECT_EQ(RunChild(), "cached " + id + " " + id);

  // The child really reads the registry: a different valid entry is what it returns.
  const std::string other = "0123456789abcdef0123456789abcdef";
  // This id does not come from the hardware. A child that computed its id afresh would answer with
  // the first one and fail the comparison.
  WriteValue(L"mid", other + Hash(other));
  EXPECT_EQ(RunChild(), "cached " + other + " " + other);
  // Keeps the planted id from being served to later runs.
  DeleteValues();
}

TEST(WinMid, SourcesGiveTheComputedId) {
  char cpu[128] = {};
  ASSERT_TRUE(GetCpuString(cpu, sizeof(cpu)));
  // Twelve characters, a colon and eight more: 12 + 1 + 8 = 21.
  EXPECT_EQ(std::strlen(cpu), 21u) << cpu;
  EXPECT_EQ(cpu[12], ':');
  std::printf("GetCpuString: %s\n", cpu);

  // Rebuilds the text that ComputeMID hashes: the CPU string, then the first disk serial found,
  // then the first MAC found, with nothing between them. A kind that no source finds adds nothing.
  std::string identity = cpu;
  using Method = bool (*)(char*, size_t);
  // The order is part of the result: the first reader that succeeds supplies the serial. The later
  // ones are still called, but only to print what they find.
  const std::pair<const char*, Method> disks[] = {{"ReadIdeSerial", ReadIdeSerial},
                                                  {"ReadScsiSerial", ReadScsiSerial},
                                                  {"ReadStorageSerial", ReadStorageSerial},
                                                  {"ReadSmartSerial", ReadSmartSerial}};
  const std::pair<const char*, Method> macs[] = {{"ReadNetworkCardMac", ReadNetworkCardMac},
                                                 {"ReadNetBiosMac", ReadNetBiosMac}};
  bool disk_taken = false, mac_taken = false;
  for (const auto& [name, method] : disks) {
    char part[100] = {};
    bool ok = method(part, sizeof(part));
    std::printf("%s: %s \"%s\"\n", name, ok ? "found" : "nothing", part);
    if (ok && !disk_taken) {
      disk_taken = true;
      // Padding at the end is dropped before hashing, so "AB12  " counts as "AB12". Leading spaces
      // stay.
      std::string s = part;
      while (!s.empty() && s.back() == ' ') s.pop_back();
      identity += s;
    }
  }
  for (const auto& [name, method] : macs) {
    char part[100] = {};
    bool ok = method(part, sizeof(part));
    std::printf("%s: %s \"%s\"\n", name, ok ? "found" : "nothing", part);
    if (ok) {
      // Six bytes as two digits each, without separators.
      EXPECT_EQ(std::strlen(part), 12u);
    }
    if (ok && !mac_taken) {
      mac_taken = true;
      identity += part;
    }
  }

  // ComputeMID also stores its result, so the values are cleared on both sides of the call.
  DeleteValues();
  char id[260] = {};
  ComputeMID(id, sizeof(id));
  std::printf("identity: \"%s\"\nComputeMID: %s\n", identity.c_str(), id);
  EXPECT_EQ(std::string(id), Hash(identity));
  DeleteValues();
}

TEST(WinOsVersion, HighestOfTheReadings) {
  COSVersionCheck* check = GetOSVersionCheck();
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(GetOSVersionCheck(), check);
  const auto& v = check->m_info;
  std::printf(
      "COSVersionCheck: %lu.%lu.%lu state %ld, IsWow64 %d\n",
      static_cast<unsigned long>(v.dwMajorVersion), static_cast<unsigned long>(v.dwMinorVersion),
      static_cast<unsigned long>(v.dwBuildNumber), static_cast<long>(check->m_state), IsWow64());

  plat::OsVersionInfoEx reported;
  reported.dwOSVersionInfoSize = sizeof(reported);
  ASSERT_TRUE(plat::GetVersionInfo(&reported));
  plat::OsVersionInfoEx rtl;
  rtl.dwOSVersionInfoSize = sizeof(rtl);
  ASSERT_TRUE(plat::RtlGetVersion(&rtl));
  const uint32_t level = v.dwMajorVersion * 10 + v.dwMinorVersion;
  EXPECT_GE(level, reported.dwMajorVersion * 10 + reported.dwMinorVersion);
  EXPECT_GE(level, rtl.dwMajorVersion * 10 + rtl.dwMinorVersion);
  EXPECT_TRUE(check->m_state == 0 || check->m_state == 1);

  char16_t path[COSVersionCheck::kPathUnits] = {};
  ASSERT_EQ(COSVersionCheck::GetKernelPath(path), 0);
  std::string p = Narrow(path);
  std::printf("kernel: %s\n", p.c_str());
  EXPECT_NE(p.find(IsWow64() ? "\\SysNative\\ntoskrnl.exe" : "\\System32\\ntoskrnl.exe"),
            std::string::npos);
  std::vector<uint8_t> resource;
  PopMgr::FixedFileInfo fixed;
  if (plat::LoadVersionResource(path, &resource) && PopMgr::ReadFixedFileInfo(resource, &fixed))
    std::printf("kernel product version: %u.%u.%u\n", fixed.productVersionMs >> 16,
                fixed.productVersionMs & 0xFFFF, fixed.productVersionLs >> 16);
  else
    std::printf("kernel product version: not readable\n");
  std::printf("GetVersionExW %u.%u.%u, RtlGetVersion %u.%u.%u\n",
              static_cast<unsigned>(reported.dwMajorVersion),
              static_cast<unsigned>(reported.dwMinorVersion),
              static_cast<unsigned>(reported.dwBuildNumber),
              static_cast<unsigned>(rtl.dwMajorVersion), static_cast<unsigned>(rtl.dwMinorVersion),
              static_cast<unsigned>(rtl.dwBuildNumber));
}

}  // namespace
