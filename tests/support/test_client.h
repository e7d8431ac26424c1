// A host client for the tests: reports a settable id and age stage and
// records its callbacks.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "PopMgr/IPopMgr.h"
#include "platform/thread.h"

namespace testsupport {

namespace plat = PopMgr::plat;

// Writes text into a caller's buffer of `capacity` characters, cut to fit and
// terminated; returns the characters written.
inline int CopyText(const std::u16string& text, PopMgrWChar* buffer, int capacity) {
  if (capacity <= 0) return 0;
  const size_t n = std::min(text.size(), static_cast<size_t>(capacity - 1));
  for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<PopMgrWChar>(text[i]);
  buffer[n] = 0;
  return static_cast<int>(n);
}

// A host client that reports a settable id and age stage and records its
// callbacks. OnEventHook runs inside OnEvent, on the working thread.
class TestClient : public IPopMgrClient {
 public:
  struct Call {
    bool isEvent = false;  // OnEvent, else OnEventData
    int event = 0;
    std::string data;
    uint32_t thread = 0;
  };

  TestClient(std::u16string id, std::u16string ageStage)
      : m_id(std::move(id)), m_ageStage(std::move(ageStage)) {}
  virtual ~TestClient() = default;

  void* POPMGR_THISCALL DestructorSlot(unsigned int) override { return nullptr; }
  int POPMGR_THISCALL GetId(PopMgrWChar* buffer, int capacity) override {
    return CopyText(Id(), buffer, capacity);
  }
  int POPMGR_THISCALL GetAgeStage(PopMgrWChar* buffer, int capacity) override {
    return CopyText(AgeStage(), buffer, capacity);
  }
  int POPMGR_THISCALL OnEventData(const char* data, int length) override {
    Record(Call{false, 0, std::string(data, static_cast<size_t>(length)), plat::CurrentThreadId()});
    return 0;
  }
  int POPMGR_THISCALL OnEvent(int event) override {
    Record(Call{true, event, std::string(), plat::CurrentThreadId()});
    if (OnEventHook) OnEventHook(event);
    return 0;
  }

  void SetAgeStage(std::u16string ageStage) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ageStage = std::move(ageStage);
  }
  std::u16string Id() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_id;
  }
  std::u16string AgeStage() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ageStage;
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  size_t CallCount() { return Calls().size(); }

  std::function<void(int)> OnEventHook;

 private:
  void Record(const Call& call) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(call);
  }

  std::mutex m_mutex;
  std::u16string m_id;
  std::u16string m_ageStage;
  std::vector<Call> m_calls;
};

}  // namespace testsupport
