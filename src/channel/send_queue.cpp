#include "channel/send_queue.h"

#include <cstring>
#include <map>
#include <new>
#include <string>
#include <utility>

#include "logging/smart_log.h"

namespace PopMgr {
namespace {

std::u16string DecimalText(int64_t value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

}  // namespace

void CSendQueue::FrameDeleter::operator()(Frame* frame) const {
  frame->~Frame();
  ::operator delete(frame);
}

CSendQueue::FramePtr CSendQueue::CopyFrame(const IPC::Message& frame) noexcept {
  const size_t size = frame.size();
  if (size > UINT32_MAX - sizeof(Frame)) return nullptr;
  void* block = ::operator new(Cost(size), std::nothrow);
  if (!block) return nullptr;
  FramePtr copy(new (block) Frame);
  copy->size = static_cast<uint32_t>(size);
  if (size) std::memcpy(copy->bytes(), frame.data(), size);
  return copy;
}

void CSendQueue::FrameList::PushBack(FramePtr frame) {
  Frame* f = frame.release();
  f->next = nullptr;
  m_bytes += Cost(f->size);
  if (m_tail)
    m_tail->next = f;
  else
    m_head = f;
  m_tail = f;
}

CSendQueue::FramePtr CSendQueue::FrameList::PopFront() {
  Frame* f = m_head;
  if (!f) return nullptr;
  m_head = f->next;
  if (!m_head) m_tail = nullptr;
  f->next = nullptr;
  m_bytes -= Cost(f->size);
  return FramePtr(f);
}

void CSendQueue::FrameList::MoveTo(FrameList* other) {
  other->Clear();
  std::swap(m_head, other->m_head);
  std::swap(m_tail, other->m_tail);
  std::swap(m_bytes, other->m_bytes);
}

void CSendQueue::FrameList::Clear() {
  while (FramePtr frame = PopFront()) {
  }
}

bool CSendQueue::Post(const IPC::Message& frame) noexcept {
  // An invalid frame (its block could not be allocated) has no header either.
  if (!frame.has_header()) return false;
  FramePtr copy = CopyFrame(frame);
  if (!copy) return false;  // never a truncated frame
  const size_t cost = Cost(copy->size);
  bool accepted = false, wasEmpty = false, firstRefusal = false;
  uint32_t refusedBefore = 0;
  size_t queuedBytes = 0;
  {
    _BaseModule::CMutexLock lock(m_lock);
    if (!m_accepting) return false;
    queuedBytes = m_frames.bytes();
    if (queuedBytes + cost > m_limitBytes) {
      firstRefusal = ++m_refused == 1;
    } else {
      accepted = true;
      refusedBefore = m_refused;
      m_refused = 0;
      wasEmpty = m_frames.empty();
      m_frames.PushBack(std::move(copy));
      m_sent.Reset();
    }
  }
  // Take sets the event again while frames remain after it took one, so
  // only a frame that finds the queue empty has to wake the send thread.
  if (wasEmpty) m_ready.Set();
  try {
    // One line when the refusals start and one with their count when they end.
    if (firstRefusal)
      SmartLogW(u"Channel send queue is full (%d bytes queued), refusing frames until it drains",
                static_cast<uint32_t>(queuedBytes));
    if (refusedBefore)
      SmartLogW(u"Channel send queue accepts frames again, %d refused while it was full",
                refusedBefore);
  } catch (...) {
    // The frame's fate is decided; a log line that cannot be written is lost.
  }
  return accepted;
}

CSendQueue::FramePtr CSendQueue::Take(bool draining) {
  _BaseModule::CMutexLock lock(m_lock);
  FramePtr frame = m_frames.PopFront();
  if (!frame && draining) m_accepting = false;
  if (!m_frames.empty()) m_ready.Set();
  return frame;
}

void CSendQueue::PutBack(FramePtr frame) {
  {
    _BaseModule::CMutexLock lock(m_lock);
    m_frames.PushBack(std::move(frame));
  }
  m_ready.Set();
}

void CSendQueue::TakenFrameDone() {
  _BaseModule::CMutexLock lock(m_lock);
  if (m_frames.empty()) m_sent.Set();
}

void CSendQueue::StopAccepting() {
  uint32_t refused;
  {
    _BaseModule::CMutexLock lock(m_lock);
    m_accepting = false;
    m_sent.Set();  // nothing more will be sent
    refused = m_refused;
    m_refused = 0;
  }
  try {
    if (refused) SmartLogW(u"Channel send queue refused %d frames while it was full", refused);
  } catch (...) {
  }
}

void CSendQueue::Discard() {
  FrameList discarded;
  {
    _BaseModule::CMutexLock lock(m_lock);
    m_frames.MoveTo(&discarded);
  }
  if (discarded.empty()) return;
  try {
    std::map<std::pair<int32_t, uint32_t>, uint32_t> counts;  // (route, type) -> frames
    uint32_t total = 0;
    while (FramePtr frame = discarded.PopFront()) {
      const IPC::Message view = frame->View();
      ++counts[{view.routing_id(), view.type()}];
      ++total;
    }
    std::u16string detail;
    for (const auto& [key, n] : counts) {
      if (!detail.empty()) detail += u", ";
      detail += u"route " + DecimalText(key.first) + u" type " + DecimalText(key.second) + u" x " +
                DecimalText(n);
    }
    SmartLogW(u"Channel discarded %d queued frames at shutdown: %s", total, detail);
  } catch (...) {
    // Out of memory for the line: the frames go all the same.
  }
}

}  // namespace PopMgr
