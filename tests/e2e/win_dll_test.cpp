// PopMgrSub.dll as a host sees it under the real API: its one export, its
// version resource, and the stub's life cycle through GetProcAddress.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PopMgr/IPopMgr.h"
#include "support/win_host.h"
#include "support/win_process.h"

namespace {

using wintest::kStubPrefix;

// The DLL, copied next to this test.
std::wstring DllPath() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring p(path, n);
  // The backslash stays in the prefix, so C:\t\a.exe gives C:\t\PopMgrSub.dll. Without a
  // backslash, npos + 1 wraps to 0 and the bare file name is left.
  return p.substr(0, p.rfind(L'\\') + 1) + L"PopMgrSub.dll";
}

// Each test takes its own reference on the DLL and drops it afterwards. TearDown also runs when an
// ASSERT in SetUp fails, so it has to accept a null module.
class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    m_module = wintest::LoadBuiltLibrary(DllPath().c_str());
    ASSERT_NE(m_module, nullptr);
    m_get = reinterpret_cast<PFN_GetPopMgr>(
        reinterpret_cast<void*>(GetProcAddress(m_module, "GetPopMgr")));
    ASSERT_NE(m_get, nullptr);
  }
  void TearDown() override {
    if (m_module) FreeLibrary(m_module);
  }
  HMODULE m_module = nullptr;
  PFN_GetPopMgr m_get = nullptr;
};

// The lookup passes one string as both class and title, so a window matching only one of them is
// not found.
HWND StubWindow(const std::wstring& stubName) {
  const std::wstring cls = kStubPrefix + stubName;
  return FindWindowW(cls.c_str(), cls.c_str());
}

TEST_F(Library, ExportsGetPopMgrUndecorated) {
  // GetProcAddress matches names exactly, so the plain name that SetUp found cannot satisfy these
  // lookups.
  EXPECT_EQ(GetProcAddress(m_module, "_GetPopMgr"), nullptr);
  EXPECT_EQ(GetProcAddress(m_module, "GetPopMgr@0"), nullptr);
}

TEST_F(Library, VersionResourceCarriesTheProjectVersion) {
  const std::wstring path = DllPath();
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  ASSERT_GT(size, 0u);
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, block.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The returned pointer points into block, which must stay alive and unresized while fixed and
  // text are read.
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), POPMGR_TEST_VERSION_MAJOR);
  EXPECT_EQ(LOWORD(fixed->dwFileVersionMS), POPMGR_TEST_VERSION_MINOR);
  EXPECT_EQ(HIWORD(fixed->dwFileVersionLS), POPMGR_TEST_VERSION_PATCH);
  EXPECT_EQ(LOWORD(fixed->dwFileVersionLS), POPMGR_TEST_VERSION_TWEAK);
  wchar_t* text = nullptr;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\FileVersion",
                             reinterpret_cast<void**>(&text), &length));
  EXPECT_EQ(std::wstring(text), POPMGR_TEST_VERSION_TEXT);
}

TEST_F(Library, CountedStubWithItsWindowOnTheWorkingThread) {
  PopMgr::IPopMgr* first = m_get();
  PopMgr::IPopMgr* second = m_get();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->InitStub(nullptr), 0);
  // No popup manager runs: InitStub succeeds all the same.
  EXPECT_EQ(first->InitStub(L"dlltest"), 1);
  HWND window = StubWindow(L"dlltest");
  ASSERT_NE(window, nullptr);
  // A window's messages are handled on the thread that created it, so this test needs no message
  // loop of its own.
  EXPECT_NE(GetWindowThreadProcessId(window, nullptr), GetCurrentThreadId());
  EXPECT_EQ(first->InitStub(L"dlltest"), 1);

  // Two InitStub calls returned 1, so the first UninitStub must leave the window and the second
  // must remove it.
  first->UninitStub();
  EXPECT_TRUE(IsWindow(window));
  second->UninitStub();
  // There is no wait here: the window has to be gone by the time the last UninitStub returns.
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(StubWindow(L"dlltest"), nullptr);

  // The stub is fetched again because first and second are not used past the last UninitStub.
  PopMgr::IPopMgr* fresh = m_get();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(StubWindow(L"dlltest"), nullptr);  // a new stub, not initialised yet
  EXPECT_EQ(fresh->InitStub(L"dlltest"), 1);
  EXPECT_NE(StubWindow(L"dlltest"), nullptr);
  fresh->UninitStub();
  EXPECT_EQ(StubWindow(L"dlltest"), nullptr);
}

}  // namespace
