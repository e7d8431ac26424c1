// Test controls of the simulated windows. Windows, classes and per-thread
// message queues live in this process; a WM_COPYDATA send waits until the
// owning thread's procedure has handled its copy of the block (inside that
// thread's GetThreadMessage) or until the time-out passes.
#pragma once

#include <cstdint>

#include "platform/window.h"

namespace PopMgr::plat::sim {

enum class WindowBehaviour {
  kNormal,  // sends are delivered to the owning thread
  kHang,    // each WM_COPYDATA send waits its full time-out and fails; nothing is delivered
  kRefuse,  // each WM_COPYDATA send fails at once (as the message filter refuses one)
};

// How a window answers WM_COPYDATA sends that start from now on.
void SetWindowBehaviour(WindowHandle window, WindowBehaviour behaviour);

// Destroys a window from any thread, as when its process ends: it is no
// longer a window and sends waiting on it fail at once.
void VanishWindow(WindowHandle window);

// Makes the window one of another process, as far as WindowProcessId tells
// (every simulated window is one of this process at creation).
void SetWindowProcess(WindowHandle window, uint32_t processId);

// While set, PostQuitToThread fails, as a post to a full message queue does.
void SetThreadPostsFail(bool fails);

// While set, CreateHiddenWindow fails.
void SetWindowCreationFails(bool fails);

// FindTopLevelWindow calls made in the process.
uint64_t FindWindowCalls();
// SendCopyData calls made to one window (whatever their outcome).
uint64_t CopyDataSends(WindowHandle target);
// Whether AllowCopyDataFromLowerIntegrity was called for the window.
bool LowerIntegrityCopyDataAllowed(WindowHandle window);
// The thread that owns the window, 0 when there is none.
uint32_t WindowOwnerThread(WindowHandle window);

}  // namespace PopMgr::plat::sim
