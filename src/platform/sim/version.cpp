/*
 * Plays the system's version and architecture lookups from one State, so a test can pose as
 * another Windows. The setters and the PlayWindows profiles write the State, and the lookups copy
 * it out or fail as scripted, leaving their outputs untouched on failure. File version blocks are
 * the exception: they come from the simulated file system.
 */
#include "platform/sim/facility.h"
#include "platform/sim/sim_fs.h"
#include "platform/sim/sim_version.h"
#include "platform/version.h"

namespace PopMgr::plat {
namespace {

struct State {
  bool ntPresent = true;
  // The stored build is 0xF0004A65, which is 19045 with the top four bits set; the lookup hands it
  // out unmasked.
  NtVersionNumbers nt{10, 0, 0xF0000000u | 19045};
  bool archPresent = true;
  uint16_t arch = kArchIntel;
  bool wowPresent = true;
  bool wowFails = false;
  uint16_t processMachine = kMachineUnknown;
  uint16_t nativeMachine = kMachineI386;
  int ntLookups = 0;
  int archLookups = 0;
};

using Sim = sim::Facility<State>;

}  // namespace

bool ReadFileVersionBlock(std::u16string_view path, std::vector<uint8_t>* block) {
  block->clear();
  std::vector<uint8_t> bytes;
  // An absent, an unreadable and an empty resource all end here, with the caller's block already
  // cleared.
  if (sim::detail::VersionBlockOf(std::u16string(path), &bytes) != 1 || bytes.empty()) return false;
  *block = std::move(bytes);
  return true;
}

bool GetNtVersionNumbers(NtVersionNumbers* out) {
  return Sim::With([&](State& s) {
    // Counted before the presence check, so failed lookups count too.
    ++s.ntLookups;
    if (!s.ntPresent) return false;
    *out = s.nt;
    return true;
  });
}

bool GetNativeArchitecture(uint16_t* architecture) {
  return Sim::With([&](State& s) {
    ++s.archLookups;
    if (!s.archPresent) return false;
    *architecture = s.arch;
    return true;
  });
}

bool GetWow64Machines(uint16_t* processMachine, uint16_t* nativeMachine) {
  return Sim::With([&](State& s) {
    // A missing function and a failing one look the same to the caller.
    if (!s.wowPresent || s.wowFails) return false;
    *processMachine = s.processMachine;
    *nativeMachine = s.nativeMachine;
    return true;
  });
}

namespace sim {

void ResetSystemVersion() { Sim::Reset(); }

void SetNtVersionNumbers(bool present, uint32_t major, uint32_t minor, uint32_t build) {
  Sim::With([&](State& s) {
    s.ntPresent = present;
    // Stored as given: a caller that wants the top bits in the build must add them, as
    // PlayWindows7x86 does.
    s.nt = NtVersionNumbers{major, minor, build};
  });
}

void SetNativeArchitecture(bool present, uint16_t architecture) {
  Sim::With([&](State& s) {
    s.archPresent = present;
    s.arch = architecture;
  });
}

void SetWow64Machines(bool present, uint16_t processMachine, uint16_t nativeMachine, bool fails) {
  Sim::With([&](State& s) {
    s.wowPresent = present;
    s.processMachine = processMachine;
    s.nativeMachine = nativeMachine;
    s.wowFails = fails;
  });
}

void PlayWindows10x86() { ResetSystemVersion(); }

void PlayWindows10x64() {
  // Starts from the defaults so that nothing of an earlier profile remains; the lookup counts
  // start again as well.
  ResetSystemVersion();
  SetNativeArchitecture(true, kArchAmd64);
  SetWow64Machines(true, kMachineI386, kMachineAmd64);
}

void PlayWindows10Arm64() {
  ResetSystemVersion();
  // The native architecture still says Intel here, so only GetWow64Machines reveals the ARM64
  // machine.
  SetNativeArchitecture(true, kArchIntel);
  SetWow64Machines(true, kMachineI386, kMachineArm64);
}

void PlayWindows7x86() {
  ResetSystemVersion();
  SetNtVersionNumbers(true, 6, 1, 0xF0000000u | 7601);
  SetWow64Machines(false);
}

int NtVersionLookupCount() {
  return Sim::With([](State& s) { return s.ntLookups; });
}

int NativeArchitectureLookupCount() {
  return Sim::With([](State& s) { return s.archLookups; });
}

}  // namespace sim
}  // namespace PopMgr::plat
