// Test controls of the simulated devices. A scenario is a table: each device
// name maps to whether it opens (optionally only for some access masks) and
// to a handler that answers control codes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace PopMgr::plat::sim {

struct IoRequest {
  uint32_t code = 0;
  std::vector<uint8_t> in;  // copy of the input bytes
  uint32_t outSize = 0;     // capacity of the output buffer
};

// Fills `out` (at most outSize bytes are copied back) and returns success.
using IoHandler = std::function<bool(const IoRequest& request, std::vector<uint8_t>* out)>;

struct SimDevice {
  IoHandler handler;            // null: every request fails
  bool denyWithAccess = false;  // opens that ask for any access rights fail
};

void ResetDevices();
// Device names compare without regard to ASCII case.
void AddDevice(const std::u16string& name, SimDevice device);
void RemoveDevice(const std::u16string& name);

struct DeviceOpen {
  std::u16string name;
  uint32_t access = 0, share = 0, flags = 0;
  bool opened = false;
};
// Every open attempt, in order.
std::vector<DeviceOpen> DeviceOpens();
// Every request sent to an open device, with its device name.
std::vector<std::pair<std::u16string, IoRequest>> DeviceRequests();
// Devices currently open: a leak shows up here.
int OpenDeviceCount();

}  // namespace PopMgr::plat::sim
