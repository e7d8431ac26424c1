#include "platform/sim/facility.h"
#include "platform/sim/sim_fs.h"
#include "platform/sim/sim_version.h"
#include "platform/version.h"

namespace PopMgr::plat {
namespace {

struct State {
  bool nt_present = true;
  NtVersionNumbers nt{10, 0, 0xF0000000u | 19045};
  bool arch_present = true;
  uint16_t arch = kArchIntel;
  bool wow_present = true;
  bool wow_fails = false;
  uint16_t process_machine = kMachineUnknown;
  uint16_t native_machine = kMachineI386;
  int nt_lookups = 0;
  int arch_lookups = 0;
};

using Sim = sim::Facility<State>;

}  // namespace

bool ReadFileVersionBlock(std::u16string_view path, std::vector<uint8_t>* block) {
  block->clear();
  std::vector<uint8_t> bytes;
  if (sim::detail::VersionBlockOf(std::u16string(path), &bytes) != 1 || bytes.empty()) return false;
  *block = std::move(bytes);
  return true;
}

bool GetNtVersionNumbers(NtVersionNumbers* out) {
  return Sim::With([&](State& s) {
    ++s.nt_lookups;
    if (!s.nt_present) return false;
    *out = s.nt;
    return true;
  });
}

bool GetNativeArchitecture(uint16_t* architecture) {
  return Sim::With([&](State& s) {
    ++s.arch_lookups;
    if (!s.arch_present) return false;
    *architecture = s.arch;
    return true;
  });
}

bool GetWow64Machines(uint16_t* process_machine, uint16_t* native_machine) {
  return Sim::With([&](State& s) {
    if (!s.wow_present || s.wow_fails) return false;
    *process_machine = s.process_machine;
    *native_machine = s.native_machine;
    return true;
  });
}

namespace sim {

void ResetSystemVersion() { Sim::Reset(); }

void SetNtVersionNumbers(bool present, uint32_t major, uint32_t minor, uint32_t build) {
  Sim::With([&](State& s) {
    s.nt_present = present;
    s.nt = NtVersionNumbers{major, minor, build};
  });
}

void SetNativeArchitecture(bool present, uint16_t architecture) {
  Sim::With([&](State& s) {
    s.arch_present = present;
    s.arch = architecture;
  });
}

void SetWow64Machines(bool present, uint16_t process_machine, uint16_t native_machine, bool fails) {
  Sim::With([&](State& s) {
    s.wow_present = present;
    s.process_machine = process_machine;
    s.native_machine = native_machine;
    s.wow_fails = fails;
  });
}

void PlayWindows10x86() { ResetSystemVersion(); }

void PlayWindows10x64() {
  ResetSystemVersion();
  SetNativeArchitecture(true, kArchAmd64);
  SetWow64Machines(true, kMachineI386, kMachineAmd64);
}

void PlayWindows10Arm64() {
  ResetSystemVersion();
  SetNativeArchitecture(true, kArchIntel);
  SetWow64Machines(true, kMachineI386, kMachineArm64);
}

void PlayWindows7x86() {
  ResetSystemVersion();
  SetNtVersionNumbers(true, 6, 1, 0xF0000000u | 7601);
  SetWow64Machines(false);
}

int NtVersionLookupCount() {
  return Sim::With([](State& s) { return s.nt_lookups; });
}

int NativeArchitectureLookupCount() {
  return Sim::With([](State& s) { return s.arch_lookups; });
}

}  // namespace sim
}  // namespace PopMgr::plat
