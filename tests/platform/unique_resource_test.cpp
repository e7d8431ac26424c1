// The resource owner closes every value it owns exactly once, and never the
// "none" value; the platform owners built on it do the same.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/unique_resource.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/win32_resource.h"
#else
#include "platform/sim/sim_fs.h"
#endif

using namespace PopMgr;

namespace {

std::vector<int> g_closed;

// -1 is "none", so that 0 is an ordinary value that must be closed.
struct CountingTraits {
  using value_type = int;
  static int invalid() noexcept { return -1; }
  static void close(int value) noexcept { g_closed.push_back(value); }
};
using Owner = plat::UniqueResource<CountingTraits>;

class UniqueResourceTest : public ::testing::Test {
 protected:
  void SetUp() override { g_closed.clear(); }
};

TEST_F(UniqueResourceTest, ClosesOnceAtTheEndAndNeverNone) {
  {
    Owner none;
    EXPECT_FALSE(none.valid());
    EXPECT_EQ(none.get(), -1);
    Owner zero(0);
    EXPECT_TRUE(zero.valid());
    EXPECT_TRUE(static_cast<bool>(zero));
  }
  EXPECT_EQ(g_closed, std::vector<int>{0});
}

TEST_F(UniqueResourceTest, MoveHandsOverWithoutClosing) {
  {
    Owner a(1);
    Owner b(std::move(a));
    EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move): moved-from is "none"
    EXPECT_EQ(b.get(), 1);
    EXPECT_TRUE(g_closed.empty());

    Owner c(2);
    c = std::move(b);  // closes c's own value only
    EXPECT_EQ(g_closed, std::vector<int>{2});
    EXPECT_EQ(c.get(), 1);

    Owner& self = c;
    c = std::move(self);
    EXPECT_EQ(c.get(), 1);
    EXPECT_EQ(g_closed, std::vector<int>{2});
  }
  EXPECT_EQ(g_closed, (std::vector<int>{2, 1}));
}

TEST_F(UniqueResourceTest, ResetReleaseAndPut) {
  {
    Owner owner(3);
    owner.reset(4);
    owner.reset(4);  // the value already owned stays open
    EXPECT_EQ(g_closed, std::vector<int>{3});

    EXPECT_EQ(owner.release(), 4);
    EXPECT_FALSE(owner.valid());
    owner.reset();  // nothing to close after a release
    EXPECT_EQ(g_closed, std::vector<int>{3});

    owner.reset(5);
    int* slot = owner.put();  // closes 5 and offers an empty slot
    EXPECT_EQ(*slot, -1);
    *slot = 6;
    EXPECT_EQ(owner.get(), 6);
    EXPECT_EQ(g_closed, (std::vector<int>{3, 5}));
  }
  EXPECT_EQ(g_closed, (std::vector<int>{3, 5, 6}));
}

#ifdef _WIN32
bool IsOpen(HANDLE handle) {
  DWORD flags = 0;
  return GetHandleInformation(handle, &flags) != FALSE;
}

TEST(Win32Owners, CloseTheRealHandle) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  {
    plat::win32::UniqueHandle owner(event);
    plat::win32::UniqueHandle moved(std::move(owner));
    EXPECT_TRUE(IsOpen(event));
  }
  EXPECT_FALSE(IsOpen(event));

  plat::win32::UniqueFile missing(
      CreateFileW(L"Z:\\no\\such\\file", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(missing.valid());  // INVALID_HANDLE_VALUE is "none"
}
#else
TEST(SimOwners, AppendFileClosesOnceAfterMoves) {
  plat::sim::ResetFileSystem();
  const std::u16string path = u"C:\\Users\\tester\\AppData\\Roaming\\owner.log";
  uint64_t size = 0;
  {
    plat::AppendFile first = plat::AppendFile::Open(path);
    ASSERT_TRUE(first.valid());
    plat::AppendFile second = std::move(first);
    plat::AppendFile third;
    third = std::move(second);
    EXPECT_FALSE(first.valid());        // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(first.Write("x", 1));  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(third.Write("ab", 2));
    EXPECT_FALSE(plat::FileSizeExclusive(path, &size));  // still open once
  }
  ASSERT_TRUE(plat::FileSizeExclusive(path, &size));
  EXPECT_EQ(size, 2u);
  // A second open and close leaves no appender behind either.
  plat::AppendFile again = plat::AppendFile::Open(path);
  again.Close();
  again.Close();
  EXPECT_TRUE(plat::FileSizeExclusive(path, &size));
}
#endif

}  // namespace
