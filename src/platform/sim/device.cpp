/*
 * Simulates devices that are opened by name and answer control requests through a handler given by
 * the test. Open turns a name into a numbered handle, IoControl follows the handle back to the
 * name and from there to the current handler, and closing the Device drops the handle. Opens and
 * requests are logged along the way for the test to read.
 */
#include <algorithm>
#include <cstring>
#include <map>

#include "platform/device.h"
#include "platform/sim/facility.h"
#include "platform/sim/sim_device.h"
#include "text/text.h"

namespace PopMgr::plat {
namespace {

struct State {
  std::map<std::u16string, sim::SimDevice> table;  // folded name
  // Holds the folded name, not the device, so replacing or removing a device takes effect on
  // handles already open.
  std::map<uintptr_t, std::u16string> open;
  std::vector<sim::DeviceOpen> opens;
  std::vector<std::pair<std::u16string, sim::IoRequest>> requests;
  // Never set back: a Device left over from before a reset cannot share its number with a later
  // one.
  uintptr_t next = 0x4000;
  // Open devices stay open.
  void Reset() {
    table.clear();
    opens.clear();
    requests.clear();
  }
};

using Sim = sim::Facility<State>;

}  // namespace

Device Device::Open(std::u16string_view name, uint32_t access, uint32_t share, uint32_t flags) {
  return Sim::With([&](State& d) {
    std::u16string key = PopMgr::AsciiLowered(std::u16string(name));
    auto it = d.table.find(key);
    // denyWithAccess refuses only opens that ask for some access; one with access 0 still
    // succeeds.
    bool ok = it != d.table.end() && !(it->second.denyWithAccess && access != 0);
    // Failed opens are logged too, with the name as the caller spelled it.
    d.opens.push_back(sim::DeviceOpen{std::u16string(name), access, share, flags, ok});
    if (!ok) return Device();
    uintptr_t h = d.next++;
    d.open[h] = key;
    return Device(h);
  });
}

void DeviceTraits::close(uintptr_t device) noexcept {
  Sim::With([&](State& d) { d.open.erase(device); });
}

bool Device::IoControl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                       uint32_t* returned) const {
  if (returned) *returned = 0;
  sim::IoHandler handler;
  sim::IoRequest request;
  const bool open = Sim::With([&](State& d) {
    auto h = d.open.find(m_device.get());
    if (h == d.open.end()) return false;
    const std::u16string& name = h->second;
    auto dev = d.table.find(name);
    // Copied so that it can run after the lock is released. The handler may then call the facility
    // itself without deadlock, and it survives a RemoveDevice made meanwhile.
    if (dev != d.table.end()) handler = dev->second.handler;
    request.code = code;
    const auto* bytes = static_cast<const uint8_t*>(in);
    if (in && inSize) request.in.assign(bytes, bytes + inSize);
    request.outSize = outSize;
    // Logged before the handler runs, so a request that is refused or has no handler still shows
    // up; one on a closed handle does not.
    d.requests.emplace_back(name, request);
    return true;
  });
  if (!open || !handler) return false;
  std::vector<uint8_t> answer;
  if (!handler(request, &answer)) return false;
  // A longer answer is cut to the output size and still succeeds: 12 bytes into a buffer of 8
  // report 8.
  size_t n = std::min<size_t>(answer.size(), outSize);
  if (n && out) std::memcpy(out, answer.data(), n);
  if (returned) *returned = static_cast<uint32_t>(n);
  return true;
}

namespace sim {

void ResetDevices() { Sim::Reset(); }

void AddDevice(const std::u16string& name, SimDevice device) {
  Sim::With([&](State& d) { d.table[PopMgr::AsciiLowered(name)] = std::move(device); });
}

void RemoveDevice(const std::u16string& name) {
  Sim::With([&](State& d) { d.table.erase(PopMgr::AsciiLowered(name)); });
}

std::vector<DeviceOpen> DeviceOpens() {
  return Sim::With([](State& d) { return d.opens; });
}

std::vector<std::pair<std::u16string, IoRequest>> DeviceRequests() {
  return Sim::With([](State& d) { return d.requests; });
}

int OpenDeviceCount() {
  return Sim::With([](State& d) { return static_cast<int>(d.open.size()); });
}

}  // namespace sim
}  // namespace PopMgr::plat
