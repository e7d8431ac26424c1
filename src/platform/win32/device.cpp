/*
 * Opens existing devices by name and sends them control codes, keeping the handle as an integer
 * that DeviceTraits closes.
 */
#include "platform/device.h"

#include <windows.h>

namespace PopMgr::plat {

Device Device::Open(std::u16string_view name, uint32_t access, uint32_t share, uint32_t flags) {
  // CreateFileW needs a terminated name, which a view does not promise.
  std::u16string n(name);
  HANDLE h = CreateFileW(reinterpret_cast<const wchar_t*>(n.c_str()), access, share, nullptr,
                         OPEN_EXISTING, flags, nullptr);
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, which is not null.
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return Device();
  return Device(reinterpret_cast<uintptr_t>(h));
}

void DeviceTraits::close(uintptr_t device) noexcept {
  CloseHandle(reinterpret_cast<HANDLE>(device));
}

bool Device::IoControl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                       uint32_t* returned) const {
  // Stays 0 if the device is not open, so *returned is set even then.
  DWORD got = 0;
  BOOL ok = valid() && DeviceIoControl(reinterpret_cast<HANDLE>(m_device.get()), code,
                                       const_cast<void*>(in), inSize, out, outSize, &got, nullptr);
  if (returned) *returned = got;
  return ok != FALSE;
}

}  // namespace PopMgr::plat
