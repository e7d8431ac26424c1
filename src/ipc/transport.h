// How a frame travels as WM_COPYDATA: dwData is the frame marker, cbData the
// frame's size and lpData its first header byte.
#pragma once

#include <cstdint>

#include "ipc/ipc_message.h"
#include "platform/window.h"

namespace IPC {

constexpr uintptr_t kFrameMarker = 0x8888;

// The block that carries `frame`; it points into the frame's bytes.
inline PopMgr::plat::CopyData BlockForFrame(const Message& frame) {
  return PopMgr::plat::CopyData{kFrameMarker, frame.data(), static_cast<uint32_t>(frame.size())};
}

// A received block is a frame only with the marker and a header of 16 bytes;
// `view` is the message over the block's bytes.
inline bool IsFrameBlock(const PopMgr::plat::CopyData& block, const Message& view) {
  return block.marker == kFrameMarker && view.has_header();
}

}  // namespace IPC
