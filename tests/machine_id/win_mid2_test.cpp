// The version-2 machine id on a real (or emulated) Windows system: computed,
// stored in the 32-bit registry view and served again to a second process,
// this same program started as a child.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "machine_id/crc8.h"
#include "machine_id/disk_serial.h"
#include "machine_id/hardware_info.h"
#include "machine_id/mac_address.h"
#include "machine_id/mid2.h"
#include "platform/security.h"

using namespace PopMgr;

namespace {

constexpr char kExpectVariable[] = "POPMGR_MID2_EXPECT";
constexpr DWORD kChildWaitMs = 60000;

// Keeps the low byte of each unit. That loses nothing for an id, which is made of ASCII hex
// digits.
std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// An intact id is 42 lowercase hex digits followed by two more that hold a CRC-8. The checksum
// runs over the 42 characters as text, not over the 21 bytes they spell, and is printed in
// lowercase with a leading zero where needed.
bool IsIntact(const std::u16string& id) {
  if (id.size() != 44) return false;
  for (char16_t c : id)
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
  char crc[4];
  std::snprintf(crc, sizeof(crc), "%02x", PopMgr::Crc8Maxim(Narrow(id.substr(0, 42))));
  return Narrow(id.substr(42)) == crc;
}

// Reads the value straight from the registry, without the code under test. A missing key, a
// missing value and a type other than REG_SZ each give an empty string, which can't equal an
// intact id.
std::u16string StoredM2() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ComCorvid", 0,
                    KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS)
    return std::u16string();
  wchar_t value[64] = {};
  // One wchar_t is held back, so the zeroed last element ends the text even if the stored data has
  // no terminator. That leaves room for 63 characters; an id takes 44.
  DWORD size = sizeof(value) - sizeof(wchar_t);
  DWORD type = 0;
  LONG rc = RegQueryValueExW(key, L"m2", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return std::u16string();
  return std::u16string(reinterpret_cast<const char16_t*>(value));
}

// Owns the handles of a started process.
struct ChildProcess {
  // Zeroed handles mean that no process was started, so the destructor also works after a failed
  // CreateProcessW.
  PROCESS_INFORMATION info = {};
  ~ChildProcess() {
    if (info.hThread) CloseHandle(info.hThread);
    if (info.hProcess) CloseHandle(info.hProcess);
  }
};

TEST(Mid2OnWindows, IdIsStoredAndServedToASecondProcess) {
  char16_t buffer[50] = {};
  ASSERT_EQ(PopMgr::GetMID2(buffer, 50), PopMgr::kSOk);
  const std::u16string id(buffer);
  ASSERT_TRUE(IsIntact(id)) << Narrow(id);
  EXPECT_EQ(StoredM2(), id);

  // What the sources found, for the record.
  PopMgr::HardwareInfo hw;
  // Printed only: what is found depends on the machine, so nothing below is compared until the
  // child runs.
  PopMgr::CollectHardware(hw, PopMgr::HW_MAC | PopMgr::HW_DISK | PopMgr::HW_CPU);
  plat::TokenElevationResult token = plat::QueryProcessElevation();
  std::printf("mid2: %s (flags byte %s)\n", Narrow(id).c_str(), Narrow(id.substr(40, 2)).c_str());
  std::printf("elevation: %s\n",
              token.known ? (token.elevated ? "elevated" : "not elevated") : "unknown");
  std::printf("collected: mac \"%s\", disk \"%s\", cpu \"%s\", flags 0x%02x\n", hw.mac.c_str(),
              hw.disk.c_str(), hw.cpu.c_str(), static_cast<unsigned>(hw.flags));
  PopMgr::HardwareInfo by_card, by_list;
  int card = PopMgr::ReadAdapterMac(by_card);
  int list = PopMgr::ReadAdaptersInfoMac(by_list);
  std::vector<std::u16string> physical;
  PopMgr::ListPhysicalAdapters(physical);
  std::string disk;
  int disk_found = PopMgr::ReadDiskId(disk);
  std::printf(
      "network cards: %d \"%s\"; adapter list: %d \"%s\" (%u physical in the class key); "
      "disk: %d \"%s\"\n",
      card, by_card.mac.c_str(), list, by_list.mac.c_str(), static_cast<unsigned>(physical.size()),
      disk_found, disk.c_str());

  // The same program again, running only the child test below.
  ASSERT_TRUE(SetEnvironmentVariableA(kExpectVariable, Narrow(id).c_str()));
  wchar_t path[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  // The DISABLED_ prefix keeps the child test out of an ordinary run, so the child needs the first
  // flag as well as the filter. The quotes hold a path with spaces together.
  std::wstring command = L"\"" + std::wstring(path) +
                         L"\" --gtest_also_run_disabled_tests"
                         L" --gtest_filter=Mid2OnWindows.DISABLED_ChildSeesTheStoredId";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  ChildProcess child;
  // CreateProcessW may write to its command line, hence the pointer into a mutable string.
  ASSERT_TRUE(CreateProcessW(path, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                             &startup, &child.info));
  // The child received its own copy of the environment when it was created, so the variable can go
  // from this process now.
  SetEnvironmentVariableA(kExpectVariable, nullptr);
  DWORD waited = WaitForSingleObject(child.info.hProcess, kChildWaitMs);
  if (waited != WAIT_OBJECT_0) {
    // The short second wait lets the termination take effect before FAIL leaves the test and the
    // destructor closes the handles.
    TerminateProcess(child.info.hProcess, 99);
    WaitForSingleObject(child.info.hProcess, 5000);
    FAIL() << "child process " << child.info.dwProcessId << " did not end in time";
  }
  DWORD code = 1;
  ASSERT_TRUE(GetExitCodeProcess(child.info.hProcess, &code));
  EXPECT_EQ(code, 0u) << "the child got another id or none";
}

// Runs only in the child started above.
TEST(Mid2OnWindows, DISABLED_ChildSeesTheStoredId) {
  // Without the variable there is nothing to compare with, for example when the test is started by
  // hand.
  const char* expected = std::getenv(kExpectVariable);
  ASSERT_NE(expected, nullptr);
  char16_t buffer[50] = {};
  ASSERT_EQ(PopMgr::GetMID2(buffer, 50), PopMgr::kSOk);
  std::printf("child mid2: %s\n", Narrow(buffer).c_str());
  EXPECT_EQ(Narrow(buffer), expected);
}

// 49 units is one below the 50 that the other tests pass. The marker in the first unit shows that
// a refused call leaves it untouched.
TEST(Mid2OnWindows, SmallBufferIsRefused) {
  char16_t buffer[49];
  buffer[0] = u'x';
  EXPECT_EQ(PopMgr::GetMID2(buffer, 49), PopMgr::kEInvalidArg);
  EXPECT_EQ(buffer[0], u'x');
}

}  // namespace
