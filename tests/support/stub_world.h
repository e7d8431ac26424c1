// Test support over the simulated windows: a channel that records the frames
// posted to it, the fake popup manager (support/fake_popmgr.h), a thread that
// runs the stub side of the channel, and access to the module's log file.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "PopMgr/IPopMgr.h"
#include "channel/channel.h"
#include "channel/channel_timings.h"
#include "ipc/ipc_message.h"
#include "logging/smart_log.h"
#include "platform/codepage.h"
#include "platform/sim/sim_fs.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "support/fake_popmgr.h"
#include "support/frame.h"
#include "support/loop_thread.h"
#include "support/test_client.h"
#include "support/wait.h"

namespace testsupport {

namespace plat = PopMgr::plat;

using namespace std::chrono_literals;

// Short channel timings for channels created while the object lives.
struct ShortTimings {
  ShortTimings() { PopMgr::SetChannelTimingsForTest({2000, 20, 2000}); }
  ~ShortTimings() { PopMgr::ResetChannelTimingsForTest(); }
};

// A channel that records the frames posted to it, decoded, and answers each
// post with a settable result. Nothing is sent and nothing is received.
class RecordingChannel : public PopMgr::IPopMgrChannel {
 public:
  void Init(bool, const std::u16string&) override {}
  void AddListener(PopMgr::IChannelListener*) override {}
  void RemoveListener(PopMgr::IChannelListener*) override {}
  int PostFrame(const IPC::Message& frame) override {
    if (!frame.has_header()) return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_result == 1) m_frames.push_back(DecodeFrame(frame));
    return m_result;
  }
  int PostData(int route, uint32_t type, const void* data, int length) override {
    IPC::Message frame(route, type, IPC::kFramePriority);
    if (data && length && !frame.AppendBlob(data, length)) return 0;
    return PostFrame(frame);
  }
  void Close() override {}

  // Later posts are refused (0) or queued (1).
  void SetResult(int result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_result = result;
  }
  // The frames queued since the last call, oldest first.
  std::vector<Frame> Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_frames, {});
  }

 private:
  std::mutex m_mutex;
  int m_result = 1;
  std::vector<Frame> m_frames;
};

// Runs the stub side of the channel as the working thread does: adds the
// listener, brings the channel up under the stub name, pumps, and closes and
// deletes the channel when stopped.
class ChannelThread {
 public:
  ChannelThread(PopMgr::IChannelListener* listener, std::u16string stubName)
      : m_loop(
            [this, listener, stubName] {
              m_channel = PopMgr::CChannel::Instance();
              m_channel->AddListener(listener);
              m_channel->Init(false, stubName);
            },
            [this] {
              m_channel->Close();
              PopMgr::CChannel::DestroyInstance();
            },
            "the channel thread") {}
  uint32_t ThreadId() const { return m_loop.ThreadId(); }

 private:
  PopMgr::CChannel* m_channel = nullptr;
  LoopThread m_loop;
};

// The module's log in the simulated file system: logging switched on with
// the marker of a host without product, writing to one file per test.
class TestLog {
 public:
  static constexpr const char16_t* kPath = u"C:\\Users\\tester\\AppData\\Roaming\\Log\\t.log";

  // Call after sim::ResetFileSystem.
  static void Enable() {
    const std::u16string folder =
        u"C:\\Users\\tester\\AppData\\Roaming\\S-9DAD19F1-152D-4144-AEE5-2B4B4259C8BF\\Log";
    plat::sim::AddFile(folder + u"\\PopMgr.log.on");
    g_SmartLogger.Init(folder);
    g_SmartLogger.SetLogFile(kPath);
  }
  // The text of a log file, decoded from code page 936.
  static std::u16string Text(const std::u16string& path = kPath) {
    std::string bytes;
    if (!plat::sim::ReadFile(path, &bytes)) return std::u16string();
    return plat::MultiByteToWide(plat::kCodePageGbk, bytes);
  }
  // Number of lines whose message (after the time stamp) is exactly `line`.
  static int CountLines(const std::u16string& line, const std::u16string& path = kPath) {
    const std::u16string text = Text(path);
    int count = 0;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find(u'\n', start);
      if (end == std::u16string::npos) end = text.size();
      std::u16string one = text.substr(start, end - start);
      if (!one.empty() && one.back() == u'\r') one.pop_back();
      // "YYYY-MM-DD hh:mm:ss " is 20 characters.
      if (one.size() >= 20 && one.compare(20, std::u16string::npos, line) == 0) ++count;
      start = end + 1;
    }
    return count;
  }
  static bool Contains(const std::u16string& part, const std::u16string& path = kPath) {
    return Text(path).find(part) != std::u16string::npos;
  }
};

}  // namespace testsupport
