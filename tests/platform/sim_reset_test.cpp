// sim::ResetAll puts every simulated facility back to the state of a fresh
// process, whatever a test scripted before.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/adapters.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/cpu.h"
#include "platform/device.h"
#include "platform/net.h"
#include "platform/netbios.h"
#include "platform/osversion.h"
#include "platform/random.h"
#include "platform/registry.h"
#include "platform/report_thread.h"
#include "platform/security.h"
#include "platform/sim/facility.h"
#include "platform/sim/sim_adapters.h"
#include "platform/sim/sim_clock.h"
#include "platform/sim/sim_codepage.h"
#include "platform/sim/sim_cpu.h"
#include "platform/sim/sim_device.h"
#include "platform/sim/sim_fs.h"
#include "platform/sim/sim_net.h"
#include "platform/sim/sim_netbios.h"
#include "platform/sim/sim_osversion.h"
#include "platform/sim/sim_random.h"
#include "platform/sim/sim_registry.h"
#include "platform/sim/sim_report_thread.h"
#include "platform/sim/sim_security.h"
#include "platform/sim/sim_version.h"
#include "platform/sim/sim_window.h"
#include "platform/version.h"
#include "platform/window.h"
#include "support/wait.h"

using namespace PopMgr::plat;

namespace {

constexpr char16_t kPath[] = u"C:\\Reset\\probe.bin";

uint32_t NoWork(void*) { return 0; }

// Goes the whole way from class registration to a hidden window. It runs both before and after the
// reset, so it takes down what it made; the class is unregistered even when the window could not
// be created, so that the second run starts without it.
bool WindowMade() {
  static const std::u16string kClass = u"ResetProbeClass";
  if (!RegisterWindowClass(kClass, &DefaultWindowProc)) return false;
  const WindowHandle window = CreateHiddenWindow(kClass, u"probe");
  const bool made = static_cast<bool>(window);
  if (made) DestroyWindow(window);
  UnregisterWindowClass(kClass);
  return made;
}

bool ThreadStarts() {
  ThreadHandle thread = StartLibraryThread(&NoWork, nullptr);
  return thread.valid() && WaitForThread(thread, 10000) == ThreadWait::kEnded;
}

// One row of the table below. fresh is called twice and must give false after script and true
// after sim::ResetAll, so a probe must not itself leave the facility changed.
struct Facility {
  const char* name;
  std::function<void()> script;  // moves the facility away from its fresh state
  std::function<bool()> fresh;
};

TEST(SimResetAll, EveryFacilityIsFreshAgain) {
  const std::vector<Facility> facilities = {
      {"file system", [] { sim::AddFile(kPath, "x"); }, [] { return !sim::FileExists(kPath); }},
      {"registry",
       [] {
         sim::PutString(RegRoot::LocalMachine, sim::RegView::Default, u"SOFTWARE\\Reset", u"v",
                        u"x");
       },
       [] {
         return !sim::HasValue(RegRoot::LocalMachine, sim::RegView::Default, u"SOFTWARE\\Reset",
                               u"v");
       }},
      {"devices", [] { sim::AddDevice(u"\\\\.\\ResetProbe", sim::SimDevice{}); },
       [] { return !Device::Open(u"\\\\.\\ResetProbe", 0, 0, 0).valid(); }},
      {"adapters", [] { sim::SetAdaptersInfoError(31); },
       [] {
         uint32_t size = 0;
         return GetAdaptersInfo(nullptr, &size) == kErrorNoData;
       }},
      {"cpu", [] { sim::SetCpuFault(1, true); },
       [] {
         CpuidRegs regs;
         return Cpuid(1, &regs);
       }},
      {"netbios",
       [] {
         std::array<uint8_t, 128> ncb{};
         Netbios(ncb.data(), nullptr, 0);
       },
       [] { return sim::NetbiosCalls().empty(); }},
      {"os version",
       [] {
         sim::PutVersionResource(kPath, {1, 2});
       },
       [] {
         std::vector<uint8_t> bytes;
         return !LoadVersionResource(kPath, &bytes);
       }},
      {"random", [] { SeedRandom(5); }, [] { return sim::SeedCalls() == 0; }},
      {"security", [] { sim::SetGuidCreation(false); },
       [] {
         std::array<uint8_t, 16> guid;
         return CreateGuid(&guid);
       }},
      {"system version", [] { sim::SetNtVersionNumbers(false); },
       [] {
         NtVersionNumbers numbers;
         return GetNtVersionNumbers(&numbers);
       }},
      {"code page", [] { sim::SetAnsiCodePage(1252); },
       [] { return AnsiCodePage() == kCodePageGbk; }},
      {"net", [] { sim::SetConnectedState(false, 0); },
       [] {
         uint32_t flags = 0;
         return InternetGetConnectedState(&flags);
       }},
      {"clock",
       [] {
         LocalTime time;
         time.year = 1999;
         sim::SetLocalTime(time);
       },
       [] { return GetLocalTime().year != 1999; }},
      {"windows", [] { sim::SetWindowCreationFails(true); }, &WindowMade},
      {"library threads", [] { sim::FailLibraryThreadStart(true); }, &ThreadStarts},
      {"library thread ends", [] { sim::HoldLibraryThreadEnds(true); }, &ThreadStarts},
  };
  for (const Facility& f : facilities) {
    SCOPED_TRACE(f.name);
    f.script();
    ASSERT_FALSE(f.fresh()) << "the script did not change the facility";
    sim::ResetAll();
    EXPECT_TRUE(f.fresh());
  }
}

// A wait on the test clock that is still asleep when the test lets go of the
// clock ends as timed out; later waits count on the host's clock.
TEST(SimResetAll, EndsTheWaitsOnTheTestClock) {
  sim::ResetAll();
  // Timed waits now count on the test clock, which stands still until the test moves it, so the
  // 60000 wait below does not run out by itself.
  sim::DriveClock(1000);
  std::atomic<int> outcome{-1};  // -1 waiting, 0 timed out, 1 done
  std::thread waiter([&] {
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate stays false and nothing notifies cv, so the wait can end only by timing out.
    outcome = TimedWait(60000).Wait(cv, lock, [] { return false; }) ? 1 : 0;
  });
  // The reset must find the waiter asleep on the test clock; a wait begun after it would count on
  // the host's clock and last the full 60000.
  ASSERT_TRUE(testsupport::WaitUntil([] { return sim::WaitsAhead() == 1; }));
  sim::ResetAll();
  EXPECT_EQ(sim::WaitsAhead(), 0u);
  const bool ended = testsupport::WaitUntil([&] { return outcome != -1; });
  // ended is already settled, so moving the clock past the deadline only frees the join, and the
  // test still fails below.
  if (!ended) sim::AdvanceTickCount(60000);  // let the thread go either way
  waiter.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(outcome, 0);

  // An unchanged count shows that the short wait below ran on the host's clock and was not entered
  // on the test clock.
  const uint64_t begun = sim::WaitsBegun();
  std::mutex mutex;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mutex);
  EXPECT_FALSE(TimedWait(1).Wait(cv, lock, [] { return false; }));
  EXPECT_EQ(sim::WaitsBegun(), begun);
  EXPECT_EQ(sim::WaitsAhead(), 0u);
}

}  // namespace
