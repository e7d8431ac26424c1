/*
 * Answers CPUID queries from a table of leaves, each of which can be made to fault. SetCpu fills
 * the usual leaves from readable strings, and Cpuid looks them up under the facility's lock.
 */
#include <cstring>
#include <map>
#include <set>

#include "platform/cpu.h"
#include "platform/sim/facility.h"
#include "platform/sim/sim_cpu.h"
#include "text/bytes.h"

namespace PopMgr::plat {
namespace {

struct State {
  std::map<uint32_t, CpuidRegs> leaves;
  std::set<uint32_t> faults;
  int calls = 0;
};

using Sim = sim::Facility<State>;

uint32_t Chars(const char* p) { return PopMgr::LoadLe32(reinterpret_cast<const uint8_t*>(p)); }

}  // namespace

bool Cpuid(uint32_t leaf, CpuidRegs* regs) {
  return Sim::With([&](State& c) {
    ++c.calls;
    // A fault leaves *regs untouched, while a leaf that was never set succeeds with zeros.
    if (c.faults.count(leaf)) return false;
    auto it = c.leaves.find(leaf);
    *regs = it == c.leaves.end() ? CpuidRegs{} : it->second;
    return true;
  });
}

namespace sim {

void ResetCpu() { Sim::Reset(); }

void SetCpuLeaf(uint32_t leaf, const CpuidRegs& regs) {
  Sim::With([&](State& c) { c.leaves[leaf] = regs; });
}

void SetCpuFault(uint32_t leaf, bool faults) {
  Sim::With([&](State& c) {
    // The leaf's registers stay stored under the fault and answer again once it is lifted.
    if (faults)
      c.faults.insert(leaf);
    else
      c.faults.erase(leaf);
  });
}

void SetCpu(const std::string& vendor, uint32_t signature, uint32_t featuresEdx,
            const std::string& brand) {
  char v[12] = {};
  std::memcpy(v, vendor.data(), vendor.size() < 12 ? vendor.size() : 12);
  // The vendor text is split in the order EBX, EDX, ECX, so the last two are swapped here:
  // "ABCDEFGHIJKL" gives EBX "ABCD", ECX "IJKL" and EDX "EFGH".
  SetCpuLeaf(0, CpuidRegs{0x16, Chars(v), Chars(v + 8), Chars(v + 4)});
  SetCpuLeaf(1, CpuidRegs{signature, 0, 0, featuresEdx});
  // Without a brand the extended leaves keep whatever they held before.
  if (brand.empty()) return;
  char b[48] = {};
  std::memcpy(b, brand.data(), brand.size() < 48 ? brand.size() : 48);
  // Leaf 0x80000000 names the highest extended leaf, here the last of the three that carry 16
  // brand bytes each.
  SetCpuLeaf(0x80000000u, CpuidRegs{0x80000004u, 0, 0, 0});
  for (uint32_t i = 0; i < 3; ++i) {
    const char* p = b + 16 * i;
    SetCpuLeaf(0x80000002u + i, CpuidRegs{Chars(p), Chars(p + 4), Chars(p + 8), Chars(p + 12)});
  }
}

int CpuidCallCount() {
  return Sim::With([](State& c) { return c.calls; });
}

}  // namespace sim
}  // namespace PopMgr::plat
