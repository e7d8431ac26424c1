// How a frame travels as WM_COPYDATA: dwData is the frame marker, cbData the
// frame's size and lpData its first header byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipc/ipc_message.h"

namespace IPC {

constexpr uintptr_t kFrameMarker = 0x8888;

// The three fields of a COPYDATASTRUCT, independent of the platform.
struct CopyDataBlock {
  uintptr_t marker = 0;
  const void* data = nullptr;
  size_t size = 0;
};

inline CopyDataBlock BlockForFrame(const Message& frame) {
  return CopyDataBlock{kFrameMarker, frame.data(), frame.size()};
}

// A received block is a frame only with the marker and a header of 16 bytes.
inline bool IsFrameBlock(const CopyDataBlock& block, const Message& view) {
  return block.marker == kFrameMarker && view.has_header();
}

}  // namespace IPC
