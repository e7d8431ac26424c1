// Owners of the Win32 resources used inside this folder.
#pragma once

#include <windows.h>

#include "platform/unique_resource.h"

namespace plat {
namespace win32 {

// A kernel handle that is null when there is none (tokens, threads).
struct KernelHandleTraits {
  using value_type = HANDLE;
  static HANDLE invalid() noexcept { return nullptr; }
  static void close(HANDLE handle) noexcept { CloseHandle(handle); }
};
using UniqueHandle = UniqueResource<KernelHandleTraits>;

// A handle from CreateFileW, INVALID_HANDLE_VALUE when there is none.
struct FileHandleTraits {
  using value_type = HANDLE;
  static HANDLE invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(HANDLE handle) noexcept { CloseHandle(handle); }
};
using UniqueFile = UniqueResource<FileHandleTraits>;

// A reference to a loaded module.
struct ModuleTraits {
  using value_type = HMODULE;
  static HMODULE invalid() noexcept { return nullptr; }
  static void close(HMODULE module) noexcept { FreeLibrary(module); }
};
using UniqueModule = UniqueResource<ModuleTraits>;

// A registration of a vectored exception handler.
struct VectoredHandlerTraits {
  using value_type = void*;
  static void* invalid() noexcept { return nullptr; }
  static void close(void* handler) noexcept { RemoveVectoredExceptionHandler(handler); }
};
using UniqueVectoredHandler = UniqueResource<VectoredHandlerTraits>;

}  // namespace win32
}  // namespace plat
