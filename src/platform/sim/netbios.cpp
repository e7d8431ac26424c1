/*
 * Simulates the Netbios call on a raw control block. A call is logged first and then answered from
 * the preset scenario, with the return code both written into the block and returned. SetNetbios
 * swaps the scenario and leaves the log as it is.
 */
#include <algorithm>
#include <cstring>

#include "platform/netbios.h"
#include "platform/sim/facility.h"
#include "platform/sim/sim_netbios.h"

namespace PopMgr::plat {
namespace {

struct State {
  sim::NetbiosScenario scenario;
  std::vector<sim::NetbiosCall> calls;
};

using Sim = sim::Facility<State>;

}  // namespace

uint8_t Netbios(uint8_t* ncb, void* buffer, uint16_t length) {
  return Sim::With([&](State& n) {
    sim::NetbiosCall call;
    call.command = ncb[kNcbCommand];
    call.lana = ncb[kNcbLanaNum];
    std::memcpy(call.callname.data(), ncb + kNcbCallname, 16);
    call.length = length;
    // Logged before the scenario is consulted, so calls that fail or carry an unknown command are
    // listed too.
    n.calls.push_back(call);
    // Data goes out through the separate buffer argument; the block's own pointer and length
    // fields are zeroed.
    std::memset(ncb + kNcbBuffer, 0, kPointerSize);
    std::memset(ncb + kNcbLength, 0, 2);
    const auto& s = n.scenario;
    uint8_t ret = kNrcSystem;
    auto* out = static_cast<uint8_t*>(buffer);
    if (!s.missing) {
      switch (call.command) {
        case kNcbEnum:
          ret = s.enumRet;
          if (ret == kNrcGoodRet && out && length >= 1) {
            out[kLanaEnumLength] = static_cast<uint8_t>(s.lanas.size());
            // The count byte gives all adapters, but only those that fit are copied: with three
            // lanas and length 3, the count is 3 and two numbers are copied.
            size_t nLanas = std::min<size_t>(s.lanas.size(), length - 1u);
            std::copy_n(s.lanas.begin(), nLanas, out + kLanaEnumLana);
          }
          break;
        case kNcbReset:
          ret = s.resetRet;
          break;
        case kNcbAstat:
          ret = s.astatRet;
          if (ret == kNrcGoodRet && out && length >= kAdapterStatusSize)
            std::copy(s.address.begin(), s.address.end(), out + kAdapterStatusAddress);
          break;
        default:
          ret = 0x03;  // NRC_ILLCMD
      }
    }
    ncb[kNcbRetcode] = ret;
    return ret;
  });
}

namespace sim {

void ResetNetbios() { Sim::Reset(); }

void SetNetbios(const NetbiosScenario& scenario) {
  Sim::With([&](State& n) { n.scenario = scenario; });
}

std::vector<NetbiosCall> NetbiosCalls() {
  return Sim::With([](State& n) { return n.calls; });
}

}  // namespace sim
}  // namespace PopMgr::plat
