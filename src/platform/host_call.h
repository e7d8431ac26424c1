// A call into the host's code, which may end in an exception of another
// compiler's run-time library.
#pragma once

namespace PopMgr::plat {

// Calls body(context). Returns false when a C++ exception of Microsoft's
// run-time library (the system exception 0xE06D7363) left body: the system
// has then unwound the host's frames to here, running their destructors.
// No handler of this toolchain takes that exception (on x86 its exceptions
// are not system exceptions at all). A C++ exception of this toolchain
// passes through to the caller; any other system exception (a fault)
// passes on as a crash.
bool CallHost(void (*body)(void*), void* context);

}  // namespace PopMgr::plat
