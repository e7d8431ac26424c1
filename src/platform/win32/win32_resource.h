// Owners of the Win32 resources used inside this folder.
#pragma once

#include <windows.h>

#include "platform/unique_resource.h"

namespace PopMgr::plat {
namespace win32 {

// A resource of pointer type that is null when there is none, closed by
// the API function `Close`.
template <class T, auto Close>
struct NullInvalidTraits {
  using value_type = T;
  static T invalid() noexcept { return nullptr; }
  static void close(T value) noexcept { Close(value); }
};

// A kernel handle that is null when there is none (tokens, threads, events).
using UniqueHandle = UniqueResource<NullInvalidTraits<HANDLE, &::CloseHandle>>;
// A reference to a loaded module.
using UniqueModule = UniqueResource<NullInvalidTraits<HMODULE, &::FreeLibrary>>;
// A registration of a vectored exception handler.
using UniqueVectoredHandler =
    UniqueResource<NullInvalidTraits<void*, &::RemoveVectoredExceptionHandler>>;

// A handle from CreateFileW, INVALID_HANDLE_VALUE when there is none.
struct FileHandleTraits {
  using value_type = HANDLE;
  static HANDLE invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(HANDLE handle) noexcept { CloseHandle(handle); }
};
using UniqueFile = UniqueResource<FileHandleTraits>;

}  // namespace win32
}  // namespace PopMgr::plat
