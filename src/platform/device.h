// Device facility: a device opened by name (CreateFileW with access, share
// mode and flags) and control requests (DeviceIoControl) over byte buffers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/unique_resource.h"

namespace PopMgr::plat {

constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;
constexpr uint32_t kFileShareRead = 0x1;
constexpr uint32_t kFileShareWrite = 0x2;
constexpr uint32_t kFileShareDelete = 0x4;
constexpr uint32_t kFileAttributeNormal = 0x80;

struct DeviceTraits : OpaqueHandleTraits {
  static void close(uintptr_t device) noexcept;  // CloseHandle
};

// An open device; closed when the object goes. Move-only.
class Device {
 public:
  Device() = default;

  // Opens an existing device, e.g. u"\\\\.\\PhysicalDrive0".
  [[nodiscard]] static Device Open(std::u16string_view name, uint32_t access, uint32_t share,
                                   uint32_t flags = 0);
  bool valid() const { return m_device.valid(); }
  void Close() { m_device.reset(); }

  // DeviceIoControl. `in` and `out` may alias (one buffer used both ways).
  // True on success, with *returned the number of output bytes.
  [[nodiscard]] bool IoControl(uint32_t code, const void* in, uint32_t inSize, void* out,
                               uint32_t outSize, uint32_t* returned) const;

 private:
  explicit Device(uintptr_t handle) : m_device(handle) {}
  UniqueResource<DeviceTraits> m_device;
};

}  // namespace PopMgr::plat
