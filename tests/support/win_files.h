// File helpers of the Windows tests.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <string>

namespace wintest {

// A file of `size` bytes that holds no data (sparse where the file system can).
inline bool MakeSizedFile(const std::wstring& path, LONGLONG size) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD ret = 0;
  DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ret, nullptr);
  LARGE_INTEGER li;
  li.QuadPart = size;
  const bool ok = SetFilePointerEx(h, li, nullptr, FILE_BEGIN) && SetEndOfFile(h);
  CloseHandle(h);
  return ok;
}

}  // namespace wintest
