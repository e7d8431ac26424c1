// The statistics reporter over the simulated machine: initialisation, the
// sampling number, the URL of a report, connectivity and report threads.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "product/product.h"
#include "stat_world.h"
#include "support/wait.h"

using namespace PopMgr;
using namespace statworld;

namespace {

std::u16string RunUrl(const std::u16string& pid, const std::u16string& mid2) {
  return kHost + u"/dot?ptype=zelt&pid=" + pid +
         u"&type=popmgrstub&action=run&appver=3.2.1.45&modver=1.0.0.1&mid=" + kMid + u"&mid2=" +
         mid2 + u"&app=zelt";
}

// Tests compare the whole list, so an unexpected extra request fails them just as a missing one
// does.
std::vector<std::u16string> DownloadedUrls() {
  std::vector<std::u16string> urls;
  for (const auto& d : sim::Downloads()) urls.push_back(d.url);
  return urls;
}

// The profile integer as the product's settings file holds it.
int StoredStatRand() { return plat::ProfileInt(kSettings, u"statistic", u"stat_rand", -999); }

// gtest's ASSERT macros need a void function and return only from this helper: when the write
// fails, the calling test records the failure but runs on.
void StoreStatRand(const std::u16string& text) {
  sim::AddFolder(kAppData + u"\\sh");
  ASSERT_TRUE(plat::WriteProfileText(kSettings, u"statistic", u"stat_rand", text));
}

using Statistic = World;

TEST_F(Statistic, InitFillsEverythingOnceAndASecondInitChangesNothing) {
  Reporter r;
  // Before Init the level is -1 and the sampling number is 0, a value outside the valid range 1 to
  // 100.
  EXPECT_EQ(r.Levels(), -1);
  EXPECT_EQ(r.StatRand(), 0u);
  ASSERT_TRUE(r.Init(1, u"popmgrstub", nullptr));
  EXPECT_EQ(r.Levels(), 1);
  EXPECT_EQ(r.UrlTemplate(), GetStatisticUrl(1));
  EXPECT_EQ(r.DefaultType(), u"popmgrstub");
  EXPECT_EQ(r.m_mid, kMid);
  EXPECT_EQ(r.m_mid2, mid2_);
  EXPECT_EQ(r.m_mid2.size(), 44u);
  EXPECT_EQ(r.m_pid, kPid);
  EXPECT_EQ(r.m_app, u"zelt");
  EXPECT_EQ(r.m_appver, u"3.2.1.45");
  EXPECT_EQ(r.m_modver, u"1.0.0.1");
  const uint32_t rand = r.StatRand();
  EXPECT_GE(rand, 1u);
  EXPECT_LE(rand, 100u);

  // Everything that a second call could change differs now.
  SetPid(u"other");
  CacheMid(u"ffffffffffffffffffffffffffffffff");
  StoreStatRand(u"77");
  sim::SetTickCount(999);
  // The first Init has already drawn a number on the fresh machine, so the seed count is compared
  // with this baseline and not with zero.
  const int seeds = sim::SeedCalls();
  // Once initialised, Init answers true whatever it is given, even the level -1, which a new
  // reporter would refuse.
  EXPECT_TRUE(r.Init(0, u"othertype", u"http://elsewhere/{mid}"));
  EXPECT_TRUE(r.Init(-1, nullptr, nullptr));
  EXPECT_EQ(r.Levels(), 1);
  EXPECT_EQ(r.UrlTemplate(), GetStatisticUrl(1));
  EXPECT_EQ(r.DefaultType(), u"popmgrstub");
  EXPECT_EQ(r.m_pid, kPid);
  EXPECT_EQ(r.m_mid, kMid);
  EXPECT_EQ(r.StatRand(), rand);
  EXPECT_EQ(sim::SeedCalls(), seeds);
}

TEST_F(Statistic, NegativeLevelsLeaveItUninitialisedAndALaterInitSucceeds) {
  Reporter r;
  EXPECT_FALSE(r.Init(-3, u"popmgrstub", nullptr));
  EXPECT_LT(r.Levels(), 0);
  // The refusal comes before any side effect: no machine id is read and no settings file is
  // written, so the same object can still be initialised below.
  EXPECT_TRUE(r.m_mid.empty());
  EXPECT_FALSE(sim::FileExists(kSettings));
  EXPECT_EQ(r.SendStat(100, u"run", nullptr, nullptr, false, nullptr, nullptr), 0);
  EXPECT_TRUE(sim::Downloads().empty());

  ASSERT_TRUE(r.Init(1, u"popmgrstub", nullptr));
  EXPECT_EQ(r.Levels(), 1);
  EXPECT_EQ(r.m_mid, kMid);
  EXPECT_EQ(r.SendStat(100, u"run", nullptr, nullptr, false, nullptr, nullptr), 1);
  EXPECT_EQ(DownloadedUrls(), std::vector<std::u16string>{RunUrl(kPid, mid2_)});
}

TEST_F(Statistic, AReportBeforeInitIsRefused) {
  Reporter r;
  // The holder works on a reporter that lives on the stack. Declare the reporter first, so that it
  // is destroyed after the holder that points to it.
  CStatistic holder(&r);
  EXPECT_EQ(holder.Report(u"run", nullptr, false, nullptr, nullptr), 0);
  EXPECT_EQ(holder.Report(u"run", nullptr, true, nullptr, u"http://x/?a={mid}"), 0);
  // The second report asked for a thread. Without this wait, an empty download list could merely
  // mean that a thread had not got that far yet.
  EXPECT_TRUE(sim::WaitForLibraryThreads(10000));
  EXPECT_TRUE(sim::Downloads().empty());
  EXPECT_TRUE(sim::DeletedCacheEntries().empty());
}

TEST_F(Statistic, AHolderWithoutImplementationRefusesEverything) {
  CStatistic holder(nullptr);
  EXPECT_FALSE(holder.Init(1, u"popmgrstub", nullptr));
  EXPECT_EQ(holder.Report(u"run", nullptr, false, nullptr, nullptr), 0);
  EXPECT_TRUE(sim::Downloads().empty());
}

// The number is seeded from the tick count, reduced to 1 to 100 and written to the settings file.
// A later reporter reads it back, so a machine stays in or out of a sample across runs.
TEST_F(Statistic, SamplingNumberIsDrawnOnAFreshMachineAndKeptOnTheNextRun) {
  EXPECT_FALSE(sim::FileExists(kSettings));
  sim::SetTickCount(0x12345678);
  const uint32_t expected = sim::FirstRandomAfterSeed(0x12345678) % 100 + 1;
  {
    Reporter first;
    ASSERT_TRUE(first.Init(1, u"popmgrstub", nullptr));
    EXPECT_EQ(sim::SeedCalls(), 1);
    EXPECT_EQ(sim::LastSeed(), 0x12345678u);
    EXPECT_EQ(first.StatRand(), expected);
  }
  // The raw file is read here, not the profile functions, so that the section and key names on
  // disk are checked as well.
  std::string bytes;
  ASSERT_TRUE(sim::ReadFile(kSettings, &bytes));
  EXPECT_NE(bytes.find("[statistic]"), std::string::npos) << bytes;
  EXPECT_NE(bytes.find("stat_rand=" + std::to_string(expected)), std::string::npos) << bytes;

  // The next process: another tick count, the same number, no new draw.
  sim::SetTickCount(42);
  // Clears the seed count left by the first reporter, so the zero expected below speaks for the
  // second one alone.
  sim::ResetRandom();
  Reporter second;
  ASSERT_TRUE(second.Init(1, u"popmgrstub", nullptr));
  EXPECT_EQ(second.StatRand(), expected);
  EXPECT_EQ(sim::SeedCalls(), 0);
}

// The number is random % 100 + 1. So 99 gives 100, 100 wraps round to 1, and 32767 leaves 67 and
// gives 68.
TEST_F(Statistic, DrawnNumbersCoverOneToHundred) {
  const struct {
    int random;
    uint32_t statRand;
  } cases[] = {{0, 1}, {99, 100}, {100, 1}, {32767, 68}};
  for (const auto& c : cases) {
    // Each case needs a machine without a settings file. Otherwise the number stored by the
    // previous case would be reused and the forced one never drawn.
    Reset(true);
    sim::ForceRandomNumbers({c.random});
    Reporter r;
    ASSERT_TRUE(r.Init(1, u"popmgrstub", nullptr));
    EXPECT_EQ(r.StatRand(), c.statRand) << c.random;
    EXPECT_EQ(StoredStatRand(), static_cast<int>(c.statRand));
  }
}

// A stored 0 counts as no number and leads to a new draw. Other values are kept as they are, even
// outside 1 to 100. A negative one is compared as unsigned: -1 becomes 4294967295, far above the
// rate 100, so such a machine sends nothing, just as with 101.
TEST_F(Statistic, StoredSamplingNumbers) {
  const struct {
    std::u16string stored;
    bool drawn;  // a new number was drawn and written
    bool sent;   // a report with the rate 100 goes out
  } cases[] = {
      {u"0", true, true},     {u"1", false, true},   {u"100", false, true},
      {u"101", false, false}, {u"-1", false, false}, {u"-250", false, false},
  };
  for (const auto& c : cases) {
    Reset(true);
    StoreStatRand(c.stored);
    // A draw would turn 41 into 42, which differs from all the stored values, so a redrawn number
    // cannot be mistaken for a kept one.
    sim::ForceRandomNumbers({41});
    Reporter r;
    CStatistic holder(&r);
    ASSERT_TRUE(holder.Init(1, u"popmgrstub", nullptr));
    EXPECT_EQ(sim::SeedCalls(), c.drawn ? 1 : 0);
    if (c.drawn)
      EXPECT_EQ(StoredStatRand(), 42);
    else
      EXPECT_EQ(r.StatRand(), static_cast<uint32_t>(StoredStatRand()));
    EXPECT_EQ(holder.Report(u"run", nullptr, false, nullptr, nullptr), c.sent ? 1 : 0);
    EXPECT_EQ(sim::Downloads().size(), c.sent ? 1u : 0u);
  }
}

// A report goes out when its rate is at least the sampling number: with 20 stored, rate 19 is
// refused and rate 20 is sent. A rate below 100 is put before the action, as in "20per_show",
// while at 100 the action stays plain.
TEST_F(Statistic, RateBelowTheSamplingNumberIsRefusedAndOtherRatesNameTheAction) {
  StoreStatRand(u"20");
  Reporter r;
  ASSERT_TRUE(r.Init(1, u"popmgrstub", nullptr));
  EXPECT_EQ(r.SendStat(19, u"show", nullptr, nullptr, false, nullptr, nullptr), 0);
  EXPECT_TRUE(sim::Downloads().empty());
  EXPECT_EQ(
      r.SendStat(20, u"show", u"pop", u"http://h/?a={action}&t={type}", false, nullptr, nullptr),
      1);
  EXPECT_EQ(DownloadedUrls(), std::vector<std::u16string>{u"http://h/?a=20per_show&t=pop"});
  // The rate 100 passes the sampling check, so the 0 comes from the missing action.
  EXPECT_EQ(r.SendStat(100, nullptr, nullptr, nullptr, false, nullptr, nullptr), 0);
}

TEST_F(Statistic, RunReportUrlHasTheTemplateKeyOrder) {
  Reporter r;
  CStatistic holder(&r);
  ASSERT_TRUE(holder.Init(1, u"popmgrstub", nullptr));
  // Report takes no rate and goes out at 100. A drawn number is at most 100, so this result does
  // not depend on the draw. The type in the URL is the default given to Init.
  ASSERT_EQ(holder.Report(u"run", nullptr, false, nullptr, nullptr), 1);
  const std::u16string url = RunUrl(kPid, mid2_);
  EXPECT_EQ(DownloadedUrls(), std::vector<std::u16string>{url});
  EXPECT_TRUE(sim::Downloads()[0].file.empty());  // through the internet cache
  // The cache entry is removed before the request and the cache file after it.
  EXPECT_EQ(sim::DeletedCacheEntries(), std::vector<std::u16string>{url});
  ASSERT_EQ(sim::CacheFilesCreated().size(), 1u);
  EXPECT_FALSE(sim::FileExists(sim::CacheFilesCreated()[0]));
}

// Only inserted values are escaped; the template's own & and = stay. Characters outside ASCII are
// escaped byte by byte as UTF-8, so U+00E9 becomes %C3%A9, and a space becomes %20, not a plus
// sign.
TEST_F(Statistic, InsertedValuesArePercentEncoded) {
  SetPid(u"a&b=c #d/+%\u00e9\u4e2d");
  Reporter r;
  ASSERT_TRUE(r.Init(1, u"popmgrstub", nullptr));
  ASSERT_EQ(r.SendStat(100, u"run now", u"x?y", nullptr, false, nullptr, nullptr), 1);
  EXPECT_EQ(DownloadedUrls(),
            std::vector<std::u16string>{
                kHost +
                u"/dot?ptype=zelt&pid=a%26b%3Dc%20%23d%2F%2B%25%C3%A9%E4%B8%AD"
                u"&type=x%3Fy&action=run%20now&appver=3.2.1.45&modver=1.0.0.1&mid=" +
                kMid + u"&mid2=" + mid2_ + u"&app=zelt"});
}

// With neither a type in the call nor a default from Init, the type is empty. The key remains
// without a value, so the order of the keys does not change.
TEST_F(Statistic, EmptyValuesLeaveEmptyKeys) {
  SetPid(u"");
  Reporter r;
  ASSERT_TRUE(r.Init(1, nullptr, nullptr));
  ASSERT_EQ(r.SendStat(100, u"run", nullptr, nullptr, false, nullptr, nullptr), 1);
  ASSERT_EQ(sim::Downloads().size(), 1u);
  EXPECT_NE(sim::Downloads()[0].url.find(u"&pid=&type=&action=run&"), std::u16string::npos);
}

// A first match at index 0 is treated as no match, which also leaves the later {mid} in place. The
// rule works per placeholder: {type} and {app} are still replaced.
TEST_F(Statistic, APlaceholderAtTheVeryStartStaysUnreplaced) {
  Reporter r;
  ASSERT_TRUE(r.Init(1, u"t", u"{mid}/dot?mid={mid}&type={type}&app={app}"));
  ASSERT_EQ(r.SendStat(100, u"run", nullptr, nullptr, false, nullptr, nullptr), 1);
  EXPECT_EQ(DownloadedUrls(), std::vector<std::u16string>{u"{mid}/dot?mid={mid}&type=t&app=zelt"});
}

// The suffix goes into the URL untouched: its placeholders stay and its & and = are not escaped. A
// caller has to encode the values in it beforehand.
TEST_F(Statistic, TheSuffixIsAppendedAfterReplacement) {
  Reporter r;
  CStatistic holder(&r);
  ASSERT_TRUE(holder.Init(1, u"popmgrstub", u"http://h/dot?mid={mid}"));
  ASSERT_EQ(holder.Report(u"run", u"&extra={mid}&t={type}", false, nullptr, nullptr), 1);
  EXPECT_EQ(DownloadedUrls(),
            std::vector<std::u16string>{u"http://h/dot?mid=" + kMid + u"&extra={mid}&t={type}"});
}

// A report thread holds a reference on the library for as long as it runs, so the code cannot be
// unloaded beneath it. Holding the download keeps the thread at the point where this can be seen.
TEST_F(Statistic, AsynchronousReportReturnsBeforeTheRequestAndHoldsTheLibrary) {
  Reporter r;
  CStatistic holder(&r);
  ASSERT_TRUE(holder.Init(1, u"popmgrstub", nullptr));
  const int started = sim::LibraryThreadsStarted();
  sim::HoldDownloads(true);
  ASSERT_EQ(holder.Report(u"run", nullptr, true, nullptr, nullptr), 1);
  // The request has not been made, and the report thread holds its reference.
  EXPECT_TRUE(sim::Downloads().empty());
  EXPECT_EQ(sim::LibraryThreadsStarted(), started + 1);
  EXPECT_EQ(sim::LibraryReferences(), 1);
  // Release the download before waiting, or both waits would run into their time limit. TearDown
  // releases it too, in case an assertion leaves the test early.
  sim::HoldDownloads(false);
  ASSERT_TRUE(sim::WaitForDownloads(1, 10000));
  ASSERT_TRUE(sim::WaitForLibraryThreads(10000));
  EXPECT_EQ(sim::LibraryReferences(), 0);
  EXPECT_EQ(DownloadedUrls(), std::vector<std::u16string>{RunUrl(kPid, mid2_)});
  EXPECT_EQ(sim::CacheFilesCreated().size(), 1u);
  EXPECT_FALSE(sim::FileExists(sim::CacheFilesCreated()[0]));
}

// A machine counts as connected when the state call succeeds with the LAN, modem or proxy flag, or
// else when an adapter has a default gateway. The LAN row with a failed call shows that its flags
// are ignored, and the row with error 5 that a gateway is no help when the list cannot be read.
TEST_F(Statistic, Connectivity) {
  const struct {
    bool stateOk;
    uint32_t flags;
    std::string gateway;  // of the only adapter; "-" for no adapter at all
    long adaptersError;
    bool sent;
  } cases[] = {
      {true, plat::kConnectionLan, "-", 0, true},
      {true, plat::kConnectionModem, "-", 0, true},
      {true, plat::kConnectionProxy, "-", 0, true},
      {false, plat::kConnectionLan, "-", 0, false},  // the call failed: flags do not count
      {true, 0x20, "-", 0, false},                   // offline only
      {false, 0, "192.168.1.1", 0, true},            // a default gateway
      {false, 0, "", 0, false},                      // an adapter without one
      {false, 0, "192.168.1.1", 5, false},           // the adapter list cannot be read
  };
  for (const auto& c : cases) {
    Reset(true);
    sim::SetConnectedState(c.stateOk, c.flags);
    if (c.gateway != "-") {
      sim::SimAdapter a;
      a.name = "{A}";
      a.mac = {0, 0x15, 0x5d, 1, 2, 3};
      a.gateway = c.gateway;
      // A second adapter makes the first 648-byte call too small.
      sim::SimAdapter b = a;
      b.name = "{B}";
      b.gateway = "";
      // The adapter without a gateway comes first, so the search has to go on past the first entry
      // to find one.
      sim::SetAdapters({b, a});
    }
    if (c.adaptersError) sim::SetAdaptersInfoError(c.adaptersError);
    Reporter r;
    ASSERT_TRUE(r.Init(1, u"popmgrstub", nullptr));
    std::atomic<int> called{0};
    // The result is 1 in the unconnected rows too: it says that the report was accepted, not that
    // it was delivered. The callback runs on the report thread, hence the atomic counter.
    ASSERT_EQ(r.SendStat(100, u"run", nullptr, nullptr, true, nullptr,
                         [&](bool) { called.fetch_add(1); }),
              1);
    ASSERT_TRUE(sim::WaitForLibraryThreads(10000));
    EXPECT_EQ(sim::Downloads().size(), c.sent ? 1u : 0u) << c.flags << " " << c.gateway;
    EXPECT_EQ(called.load(), c.sent ? 1 : 0);  // not connected: the callback is not called
    EXPECT_EQ(sim::ConnectedStateQueries(), 1);
  }
}

TEST_F(Statistic, AnUnrecognisedProductMakesNoRequest) {
  // SetUp has already built a machine with the viewer; this replaces it with one that has only the
  // library. The registry still holds a PID, yet m_pid stays empty.
  Reset(false);
  Reporter r;
  CStatistic holder(&r);
  ASSERT_TRUE(holder.Init(1, u"popmgrstub", nullptr));
  EXPECT_TRUE(r.UrlTemplate().empty());
  EXPECT_TRUE(r.m_pid.empty());
  EXPECT_TRUE(r.m_app.empty());
  EXPECT_TRUE(r.m_appver.empty());
  // A sampling number is still drawn, but it lives only in memory: neither the settings file nor
  // its folder is created.
  EXPECT_GE(r.StatRand(), 1u);
  EXPECT_FALSE(sim::FileExists(kSettings));
  EXPECT_FALSE(sim::FileExists(kAppData + u"\\sh"));
  EXPECT_EQ(holder.Report(u"run", nullptr, true, nullptr, nullptr), 1);
  EXPECT_EQ(holder.Report(u"run", nullptr, false, nullptr, nullptr), 1);
  ASSERT_TRUE(sim::WaitForLibraryThreads(10000));
  EXPECT_TRUE(sim::Downloads().empty());
  EXPECT_EQ(sim::ConnectedStateQueries(), 0);  // the thread skipped the empty URL
}

// The return value and the outcome are separate. A null URL gives 0 and no callback. An empty URL
// gives 1 and the outcome false, without a request being made.
TEST_F(Statistic, DownloadOutcomesReachTheCallback) {
  Reporter r;
  ASSERT_TRUE(r.Init(1, u"popmgrstub", nullptr));
  std::vector<bool> outcomes;
  auto record = [&](bool ok) { outcomes.push_back(ok); };

  EXPECT_EQ(r.Download(nullptr, nullptr, false, record), 0);
  EXPECT_EQ(r.Download(nullptr, nullptr, true, record), 0);
  EXPECT_TRUE(outcomes.empty());  // no URL: the callback is dropped

  EXPECT_EQ(r.Download(u"", nullptr, false, record), 1);  // an empty URL fails
  EXPECT_EQ(r.Download(u"http://h/ok", nullptr, false, record), 1);
  sim::SetDownloadResult(static_cast<int32_t>(0x800C0005));  // INET_E_RESOURCE_NOT_FOUND
  // Send also returns 1 for a failed fetch. Unlike Download it removes the cache entry first, so
  // only this URL appears among the deleted entries.
  EXPECT_EQ(r.Send(u"http://h/fails", false, record), 1);
  EXPECT_EQ(outcomes, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(sim::CacheFilesCreated().size(), 1u);  // none for the failed fetch
  EXPECT_EQ(DownloadedUrls(), (std::vector<std::u16string>{u"http://h/ok", u"http://h/fails"}));
  EXPECT_EQ(sim::DeletedCacheEntries(), std::vector<std::u16string>{u"http://h/fails"});
}

TEST_F(Statistic, DownloadToAFileKeepsAtMost519Characters) {
  Reporter r;
  ASSERT_TRUE(r.Init(1, u"popmgrstub", nullptr));
  const std::u16string folder = u"C:\\Users\\tester\\dl\\";
  // The folder has 19 characters, so 581 letters fill the name up to 600. The cut to 519 leaves
  // 500 of them, and the download still succeeds under the shortened name.
  const std::u16string longName = folder + std::u16string(600 - folder.size(), u'f');
  std::atomic<int> successes{0};
  auto count = [&](bool ok) { successes.fetch_add(ok ? 1 : 0); };
  EXPECT_EQ(r.Download(u"http://h/a", (folder + u"a.txt").c_str(), false, count), 1);
  EXPECT_EQ(r.Download(u"http://h/b", longName.c_str(), true, count), 1);
  // The first download was synchronous and is already recorded, so the threaded one is always at
  // index 1. Wait for it before reading the list.
  ASSERT_TRUE(sim::WaitForLibraryThreads(10000));
  auto downloads = sim::Downloads();
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[0].file, folder + u"a.txt");
  EXPECT_EQ(downloads[1].file, longName.substr(0, 519));
  EXPECT_TRUE(sim::FileExists(folder + u"a.txt"));
  EXPECT_EQ(successes.load(), 2);
  EXPECT_TRUE(sim::CacheFilesCreated().empty());
}

// The caller still gets 1, and the callback is dropped without being told of a failure. The
// reference taken for the thread must be given back, or the library could never be unloaded.
TEST_F(Statistic, AReportWhoseThreadCannotStartIsLost) {
  Reporter r;
  ASSERT_TRUE(r.Init(1, u"popmgrstub", nullptr));
  sim::FailLibraryThreadStart(true);
  bool called = false;
  EXPECT_EQ(r.SendStat(100, u"run", nullptr, nullptr, true, nullptr, [&](bool) { called = true; }),
            1);
  sim::FailLibraryThreadStart(false);
  EXPECT_EQ(sim::LibraryReferences(), 0);
  EXPECT_TRUE(sim::Downloads().empty());
  EXPECT_FALSE(called);
}

TEST_F(Statistic, CallbacksOfConcurrentReportsNeverOverlap) {
  Reporter r;
  ASSERT_TRUE(r.Init(1, u"popmgrstub", nullptr));
  std::atomic<int> inside{0}, overlaps{0}, calls{0};
  auto callback = [&](bool) {
    // The counter is 0 on entry unless another callback is still running. The short sleep keeps
    // each callback inside long enough for an overlap to show.
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    inside.fetch_sub(1);
    calls.fetch_add(1);
  };
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(r.SendStat(100, u"run", nullptr, nullptr, true, nullptr, callback), 1);
  ASSERT_TRUE(sim::WaitForLibraryThreads(10000));
  EXPECT_EQ(calls.load(), 8);
  EXPECT_EQ(overlaps.load(), 0);
}

// Exceptions end at the reporter's edges: a report that throws returns 0 to
// the stub's initialisation, and a throwing callback ends only its thread's
// report, which still frees its task and its hold on the library.
TEST_F(Statistic, NoExceptionLeavesTheReporterOrEndsAReportThread) {
  struct ThrowingReporter : Reporter {
    // Replaces the sending step reached by Report. The exception is thrown on the caller's thread
    // although an asynchronous report is asked for, so it is Report that has to turn it into 0.
    int Send(const char16_t*, bool, StatCallback) override { throw std::bad_alloc(); }
  } throwing;
  CStatistic holder(&throwing);
  ASSERT_TRUE(holder.Init(1, u"popmgrstub", nullptr));
  EXPECT_EQ(holder.Report(u"run", nullptr, true, nullptr, nullptr), 0);

  Reporter r;
  ASSERT_TRUE(r.Init(1, u"popmgrstub", nullptr));
  std::atomic<int> calls{0};
  auto callback = [&](bool) {
    calls.fetch_add(1);
    throw std::runtime_error("callback");
  };
  ASSERT_EQ(r.Download(u"http://h/a", nullptr, true, callback), 1);
  ASSERT_TRUE(sim::WaitForLibraryThreads(10000));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(sim::LibraryReferences(), 0);
  // The lock the callback ran under was released.
  EXPECT_EQ(r.Download(u"http://h/b", nullptr, false, [&](bool) { calls.fetch_add(1); }), 1);
  // The second call runs on the test's own thread. Had the report thread kept the lock, this call
  // would hang instead of reaching 2.
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(Statistic, TheProcessWideHolderIsCreatedOnce) {
  std::vector<CStatistic*> seen(4, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = GetStatisticInstance(); });
  testsupport::JoinAll(threads, "the threads asking for the holder");
  ASSERT_NE(seen[0], nullptr);
  ASSERT_NE(seen[0]->Impl(), nullptr);
  for (CStatistic* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(GetStatisticInstance(), seen[0]);

  // What the stub's initialisation does: initialise, then report "run".
  CStatistic* stat = GetStatisticInstance();
  EXPECT_EQ(stat->Report(u"run", nullptr, false, nullptr, nullptr), 0);
  EXPECT_TRUE(stat->Init(1, u"popmgrstub", nullptr));
  EXPECT_EQ(stat->Report(u"run", nullptr, true, nullptr, nullptr), 1);
  ASSERT_TRUE(sim::WaitForDownloads(1, 10000));
  EXPECT_EQ(DownloadedUrls(), std::vector<std::u16string>{RunUrl(kPid, mid2_)});
}

}  // namespace
