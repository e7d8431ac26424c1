// File helpers of the Windows tests.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <string>

#include "platform/win32/win32_resource.h"

namespace wintest {

// A file of `size` bytes that holds no data (sparse where the file system can).
inline bool MakeSizedFile(const std::wstring& path, LONGLONG size) {
  const PopMgr::plat::win32::UniqueFile h(
      CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  if (!h) return false;
  DWORD ret = 0;
  DeviceIoControl(h.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ret, nullptr);
  LARGE_INTEGER li;
  li.QuadPart = size;
  return SetFilePointerEx(h.get(), li, nullptr, FILE_BEGIN) && SetEndOfFile(h.get());
}

}  // namespace wintest
