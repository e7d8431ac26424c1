// The channel's send queue: owning copies of the frames that producers post,
// first in, first out, up to a bound of bytes, for the one send thread that
// takes them. Every operation is safe from any thread; none blocks on more
// than the queue's own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/event.h"
#include "base/locker.h"
#include "base/thread_annotations.h"
#include "ipc/ipc_message.h"

namespace PopMgr {

class CSendQueue {
 public:
  // One queued frame: the queue's link and an owning copy of the frame's
  // bytes, in one allocation made by Post. Putting a frame back in the
  // queue allocates nothing.
  struct Frame {
    Frame* next = nullptr;
    uint32_t size = 0;
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(this + 1); }
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
    IPC::Message View() const { return IPC::Message(bytes(), size); }
  };
  struct FrameDeleter {
    void operator()(Frame* frame) const;
  };
  using FramePtr = std::unique_ptr<Frame, FrameDeleter>;

  // What a frame of `size` bytes counts against the bound: its bytes and its
  // queue node.
  static constexpr size_t Cost(size_t size) { return sizeof(Frame) + size; }

  explicit CSendQueue(size_t limitBytes) : m_limitBytes(limitBytes) {}
  CSendQueue(const CSendQueue&) = delete;
  CSendQueue& operator=(const CSendQueue&) = delete;
  // Frames still queued go without a line (Discard writes it).
  ~CSendQueue() = default;

  // Appends an owning copy. False for a frame without header (or one whose
  // block could not be allocated), when the copy cannot be allocated, when
  // it would take the queue past its bound, and once the intake has ended.
  // One log line when the refusals start and one with their count when a
  // frame is accepted again.
  [[nodiscard]] bool Post(const IPC::Message& frame) noexcept POPMGR_EXCLUDES(m_lock);

  // Set when a frame arrives at an empty queue, and again by Take and PutBack
  // while frames remain: the send thread waits on it.
  _BaseModule::CEvent& ReadyEvent() { return m_ready; }

  // The oldest frame; null when the queue is empty. While draining, an empty
  // queue also ends the intake, in the same step, so no frame is accepted
  // after the drain's last look.
  [[nodiscard]] FramePtr Take(bool draining) POPMGR_EXCLUDES(m_lock);
  // A taken frame whose send failed goes to the back. The bound does not
  // apply to it (it was accepted once) and nothing is allocated.
  void PutBack(FramePtr frame) POPMGR_EXCLUDES(m_lock);

  // The send thread is done with the frame it took last (sent, dropped or
  // put back): with the queue empty, WaitUntilSent returns.
  void TakenFrameDone() POPMGR_EXCLUDES(m_lock);
  // Waits at most timeoutMs until every frame accepted so far is out of the
  // queue's hands (the queue empty and TakenFrameDone after the last take),
  // or the intake has ended; false on the time-out.
  [[nodiscard]] bool WaitUntilSent(uint32_t timeoutMs) { return m_sent.Wait(timeoutMs); }

  // Ends the intake: from here on Post refuses every frame. Logs the
  // refusals that no accepted frame has counted yet.
  void StopAccepting() POPMGR_EXCLUDES(m_lock);
  // Empties the queue and logs what was discarded, by route and type.
  void Discard() POPMGR_EXCLUDES(m_lock);

 private:
  // First in, first out, over the frames' own links.
  class FrameList {
   public:
    FrameList() = default;
    FrameList(const FrameList&) = delete;
    FrameList& operator=(const FrameList&) = delete;
    ~FrameList() { Clear(); }
    bool empty() const { return m_head == nullptr; }
    size_t bytes() const { return m_bytes; }
    void PushBack(FramePtr frame);
    [[nodiscard]] FramePtr PopFront();
    // Hands every frame to `other`, which is emptied first.
    void MoveTo(FrameList* other);
    void Clear();

   private:
    Frame* m_head = nullptr;
    Frame* m_tail = nullptr;
    size_t m_bytes = 0;
  };

  // Null when the block cannot be allocated.
  [[nodiscard]] static FramePtr CopyFrame(const IPC::Message& frame) noexcept;

  const size_t m_limitBytes;
  _BaseModule::CMutex m_lock;  // innermost but for the ready event's own
  FrameList m_frames POPMGR_GUARDED_BY(m_lock);
  // Until the send thread ends (or the core shuts down without one).
  bool m_accepting POPMGR_GUARDED_BY(m_lock) = true;
  // Frames refused by the bound since the last accepted one.
  uint32_t m_refused POPMGR_GUARDED_BY(m_lock) = 0;
  _BaseModule::CEvent m_ready{_BaseModule::CEvent::kAutoReset};
  // Set while nothing waits to be sent; set and reset under m_lock, so that
  // it always agrees with the queue.
  _BaseModule::CEvent m_sent{_BaseModule::CEvent::kManualReset, true};
};

}  // namespace PopMgr
