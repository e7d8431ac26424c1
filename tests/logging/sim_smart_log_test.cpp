// The file logger over the simulated file system: the file's exact bytes,
// the marker, the size rule, the 511-character rule, folder creation and
// concurrent writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "logging/smart_log.h"
#include "platform/codepage.h"
#include "platform/sim/sim_codepage.h"
#include "platform/fs.h"
#include "product/sim_world.h"
#include "support/wait.h"

using namespace PopMgr;

namespace sim = plat::sim;
using simworld::kAppData;

namespace {

const std::u16string kLogFolder = kAppData + u"\\Vistra\\Log";
const std::u16string kMarker = kLogFolder + u"\\PopMgr.log.on";
const std::u16string kLog = kLogFolder + u"\\host_PopMgrStub.log";
const std::string kStamp = "2024-05-01 09:30:15 ";
const std::string kHeader =
    "\r\r\n================== Start Log:2024-05-01 09:30:15  ==================\r\n";

std::string FileText(const std::u16string& path) {
  std::string bytes;
  sim::ReadFile(path, &bytes);
  return bytes;
}

// Splits the file into its lines (CR LF ends), dropping start headers.
std::vector<std::string> Lines(const std::u16string& path) {
  std::vector<std::string> lines;
  std::string text = FileText(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find("Start Log:") == std::string::npos && line != "\r") lines.push_back(line);
    start = end + 2;
  }
  return lines;
}

class SmartLogger : public ::testing::Test {
 protected:
  void SetUp() override {
    simworld::Reset(true);
    sim::SetLocalTime(simworld::MakeTime(2024, 5, 1, 9, 30, 15));
    g_bLogOn.store(0);
  }
  void TearDown() override {
    g_bLogOn.store(0);
    g_SmartLogger.SetLogFile(u"");
    sim::UseRealLocalTime();
  }
  // Switches the process logger on and points it at kLog.
  void TurnOn() {
    sim::AddFile(kMarker);
    g_SmartLogger.Init(kLogFolder);
    ASSERT_EQ(g_bLogOn.load(), 1);
    g_SmartLogger.SetLogFile(kLog);
    g_SmartLogger.Flush();  // writes this process's header once, if still pending
    sim::AddFile(kLog, "");
  }
};

TEST_F(SmartLogger, FileBytesHeaderOncePerLogger) {
  {
    CSmartLogger logger;
    logger.SetLogFile(kLog);
    EXPECT_EQ(logger.AddLine(u"hello"), 1);
    EXPECT_EQ(logger.Flush(), 1);
    sim::SetLocalTime(simworld::MakeTime(2024, 12, 31, 23, 59, 58));
    logger.AddLine(u"second\n");  // already ends in LF: no second break
    logger.AddLine(u"third");
    EXPECT_EQ(logger.Flush(), 1);
  }
  std::string first = kHeader + kStamp + "hello\r\n" + "2024-12-31 23:59:58 second\r\n" +
                      "2024-12-31 23:59:58 third\r\n";
  EXPECT_EQ(FileText(kLog), first);

  // The next process writes its own header before its first line.
  CSmartLogger next;
  next.SetLogFile(kLog);
  next.AddLine(u"again");
  EXPECT_EQ(next.Flush(), 1);
  EXPECT_EQ(FileText(kLog), first +
                                "\r\r\n================== Start Log:2024-12-31 23:59:58  "
                                "==================\r\n2024-12-31 23:59:58 again\r\n");
}

TEST_F(SmartLogger, TextIsCodePage936WhateverTheAnsiCodePage) {
  sim::SetAnsiCodePage(1252);
  CSmartLogger logger;
  logger.SetLogFile(kLog);
  logger.AddLine(u"\u5df2\u7ecf\u6ce8\u518c x");  // "already registered"
  logger.AddLine(u"\u20ac?");                     // the euro sign has no place in 936
  ASSERT_EQ(logger.Flush(), 1);
  std::string want = kHeader + kStamp + "\xD2\xD1\xBE\xAD\xD7\xA2\xB2\xE1 x\r\n" + kStamp;
  want += plat::WideToMultiByte(936, u"\u20ac") + "?\r\n";
  EXPECT_EQ(FileText(kLog), want);
}

TEST_F(SmartLogger, WithoutCodePage936TheLineIsAsciiWithQuestionMarks) {
  sim::SetMissingCodePage(936);
  CSmartLogger logger;
  logger.SetLogFile(kLog);
  logger.AddLine(u"client \u7ec4 registered, \U0001F600 ok");  // a surrogate pair is one "?"
  ASSERT_EQ(logger.Flush(), 1);
  EXPECT_EQ(FileText(kLog), kHeader + kStamp + "client ? registered, ? ok\r\n");
}

// The protobuf runtime reports through the log, without the source location
// of the build machine, and never on standard error.
TEST_F(SmartLogger, ProtobufReportsGoToTheLogNotToStandardError) {
  TurnOn();
  testing::internal::CaptureStderr();
  GOOGLE_LOG(ERROR) << "String field 'x' contains invalid UTF-8 data";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(FileText(kLog),
            kStamp + "[libprotobuf ERROR] String field 'x' contains invalid UTF-8 data\r\n");

  // A long report is cut to one line, not dropped.
  GOOGLE_LOG(WARNING) << std::string(2000, 'r');
  EXPECT_EQ(Lines(kLog).back(), kStamp + "[libprotobuf WARNING] " + std::string(400, 'r'));

  // With logging off a report goes nowhere.
  g_bLogOn.store(0);
  testing::internal::CaptureStderr();
  GOOGLE_LOG(ERROR) << "dropped";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(Lines(kLog).size(), 2u);
}

TEST_F(SmartLogger, EmptyMessageContinuesOnTheSameLine) {
  CSmartLogger logger;
  logger.SetLogFile(kLog);
  logger.AddLine(u"");
  logger.AddLine(u"next");
  ASSERT_EQ(logger.Flush(), 1);
  EXPECT_EQ(FileText(kLog), kHeader + kStamp + kStamp + "next\r\n");
}

TEST_F(SmartLogger, MissingFolderIsCreatedFailureDropsLinesKeepsHeaderPending) {
  const std::u16string deep = kAppData + u"\\A\\B\\C\\x.log";
  CSmartLogger logger;
  logger.SetLogFile(deep);
  logger.AddLine(u"one");
  ASSERT_EQ(logger.Flush(), 1);
  EXPECT_TRUE(plat::FolderExists(kAppData + u"\\A\\B\\C"));
  EXPECT_EQ(FileText(deep), kHeader + kStamp + "one\r\n");

  CSmartLogger blocked;
  const std::u16string locked = kAppData + u"\\Locked\\Log\\x.log";
  sim::SetReadOnlyFolder(kAppData + u"\\Locked");
  blocked.SetLogFile(locked);
  blocked.AddLine(u"lost");
  EXPECT_EQ(blocked.Flush(), 0);
  EXPECT_FALSE(plat::PathExists(kAppData + u"\\Locked\\Log"));
  sim::SetReadOnlyFolder(kAppData + u"\\Locked", false);
  blocked.AddLine(u"kept");
  EXPECT_EQ(blocked.Flush(), 1);
  EXPECT_EQ(FileText(locked), kHeader + kStamp + "kept\r\n");  // header still came first

  CSmartLogger no_path;
  no_path.AddLine(u"x");
  EXPECT_EQ(no_path.Flush(), 0);
  EXPECT_EQ(no_path.AddLine(u"y"), 1);  // the failed flush emptied the list
}

TEST_F(SmartLogger, MoreThanHundredPendingLinesFlushThemselves) {
  CSmartLogger logger;
  logger.SetLogFile(kLog);
  for (int i = 1; i <= 100; ++i) EXPECT_EQ(logger.AddLine(u"l"), i);
  EXPECT_FALSE(sim::FileExists(kLog));
  EXPECT_EQ(logger.AddLine(u"l"), 0);  // the 101st line flushed all of them
  EXPECT_EQ(Lines(kLog).size(), 101u);
}

TEST_F(SmartLogger, SizeRuleAtSetLogFile) {
  const uint64_t kGiB = 1073741824;
  struct {
    uint64_t size;
    bool held;
    bool survives;
  } rows[] = {
      {kGiB, false, true}, {kGiB + 1, false, false}, {kGiB + 1, true, true}, {0, false, true}};
  for (const auto& r : rows) {
    sim::AddFile(kLog, "old\r\n");
    sim::SetReportedSize(kLog, r.size);
    sim::SetHeldOpen(kLog, r.held);
    CSmartLogger logger;
    logger.SetLogFile(kLog);
    EXPECT_EQ(sim::FileExists(kLog), r.survives) << r.size << " held " << r.held;
    EXPECT_EQ(logger.LogPath(), kLog);
    sim::SetHeldOpen(kLog, false);
  }
  // A folder of that name is no file and stays.
  CSmartLogger logger;
  sim::AddFolder(kAppData + u"\\Folder.log");
  logger.SetLogFile(kAppData + u"\\Folder.log");
  EXPECT_TRUE(plat::FolderExists(kAppData + u"\\Folder.log"));
}

TEST_F(SmartLogger, InitReadsTheMarkerAndSetsTheDefaultPath) {
  CSmartLogger logger;
  logger.Init(kLogFolder);
  EXPECT_EQ(g_bLogOn.load(), 0);
  EXPECT_EQ(logger.LogPath(), kLogFolder + u"\\host_popmgr.log");
  sim::AddFile(kMarker);
  logger.Init(kLogFolder);
  EXPECT_EQ(g_bLogOn.load(), 1);
  // No folder: off, and no default path, whatever exists.
  logger.Init(u"");
  EXPECT_EQ(g_bLogOn.load(), 0);
  EXPECT_EQ(logger.LogPath(), u"");
}

TEST_F(SmartLogger, EntryPointsAreSilentWhileOff) {
  g_SmartLogger.SetLogFile(kLog);
  SmartLogW(u"off %d", 1);
  SmartLogA("off %d", 2);
  EXPECT_FALSE(sim::FileExists(kLog));
}

TEST_F(SmartLogger, EntryPointsWriteOneLineEach) {
  TurnOn();
  const std::u16string name = u"abc_zelt";
  SmartLogW(u"Start init stub %s", name);
  SmartLogW(u"post event to popmgr client=%s, event=%lu", u"c1", 4000000000u);
  SmartLogW(u"100%% done, raw %s", u"50%d %s");  // a '%' produced by formatting stays
  SmartLogA("%s,%x,%s", "a", 255, std::string("b"));
  SmartLogA("\xD2\xD1\xBE\xAD");  // 8-bit text in the ANSI code page 936
  EXPECT_EQ(FileText(kLog), kStamp + "Start init stub abc_zelt\r\n" + kStamp +
                                "post event to popmgr client=c1, event=4000000000\r\n" + kStamp +
                                "100% done, raw 50%d %s\r\n" + kStamp + "a,ff,b\r\n" + kStamp +
                                "\xD2\xD1\xBE\xAD\r\n");
}

TEST_F(SmartLogger, AnsiEntryConvertsWithTheAnsiCodePage) {
  TurnOn();
  sim::SetAnsiCodePage(1252);
  SmartLogA("caf\xE9");  // é in 1252, written as 936 bytes of U+00E9
  EXPECT_EQ(FileText(kLog), kStamp + "caf" + plat::WideToMultiByte(936, u"\u00e9") + "\r\n");
}

TEST_F(SmartLogger, MessagesOf511CharactersAndNoMore) {
  TurnOn();
  SmartLogW(u"%s", std::u16string(511, u'w'));
  SmartLogW(u"%s", std::u16string(512, u'W'));
  SmartLogW(u"%s!", std::u16string(511, u'W'));
  SmartLogA("%s", std::string(511, 'a'));
  SmartLogA("%s", std::string(512, 'A'));
  std::vector<std::string> lines = Lines(kLog);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], kStamp + std::string(511, 'w'));
  EXPECT_EQ(lines[1], kStamp + std::string(511, 'a'));
}

TEST_F(SmartLogger, ThreadsOfOneProcessLoseNoLine) {
  TurnOn();
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) SmartLogW(u"thread %d line %03d", t, i);
    });
  testsupport::JoinAll(threads, "the logging threads");
  std::vector<std::string> lines = Lines(kLog);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach));
  std::map<int, int> next;  // per thread, lines keep their order
  for (const std::string& line : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(line.c_str() + kStamp.size(), "thread %d line %d", &t, &i), 2) << line;
    EXPECT_EQ(i, next[t]++);
  }
}

TEST_F(SmartLogger, TwoWritersAppendToOneFile) {
  // Two loggers play two processes of the same executable.
  constexpr int kEach = 100;
  auto writer = [](char16_t who) {
    CSmartLogger logger;
    logger.SetLogFile(kLog);
    for (int i = 0; i < kEach; ++i) {
      logger.AddLine(std::u16string(1, who) + u" line");
      EXPECT_EQ(logger.Flush(), 1);
    }
  };
  std::thread a(writer, u'a'), b(writer, u'b');
  testsupport::Join(a, "the first writer");
  testsupport::Join(b, "the second writer");
  std::string text = FileText(kLog);
  EXPECT_EQ(std::count(text.begin(), text.end(), '='), 4 * 18);  // two headers
  int count_a = 0, count_b = 0;
  for (const std::string& line : Lines(kLog)) {
    if (line == kStamp + "a line")
      ++count_a;
    else if (line == kStamp + "b line")
      ++count_b;
    else
      ADD_FAILURE() << "torn line: " << line;
  }
  EXPECT_EQ(count_a, kEach);
  EXPECT_EQ(count_b, kEach);
}

}  // namespace
