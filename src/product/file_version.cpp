#include "product/file_version.h"

#include <atomic>
#include <vector>

#include "base/locker.h"
#include "platform/version.h"
#include "product/version_resource.h"
#include "text/bytes.h"
#include "text/text.h"

namespace PopMgr {
namespace {

// A system answer computed once, on first use, under a lock; later reads
// take the published value without locking.
class OnceAnswer {
 public:
  template <class Compute>
  bool Get(Compute compute) {
    // The acquire pairs with the release store of m_pending, so a reader that sees false also sees
    // the stored answer.
    if (!m_pending.load(std::memory_order_acquire)) return m_value.load(std::memory_order_relaxed);
    _BaseModule::CMutexLock lock(m_mu);
    // Another thread may have finished the computation while this one waited for the lock.
    if (m_pending.load(std::memory_order_relaxed)) {
      m_value.store(compute(), std::memory_order_relaxed);
      m_pending.store(false, std::memory_order_release);
    }
    return m_value.load(std::memory_order_relaxed);
  }
  void Reset() {
    _BaseModule::CMutexLock lock(m_mu);
    m_pending.store(true, std::memory_order_release);
    m_value.store(false, std::memory_order_relaxed);
  }

 private:
  _BaseModule::CMutex m_mu;  // serialises the computation; the answer is published atomically
  std::atomic<bool> m_pending{true};
  std::atomic<bool> m_value{false};
};

OnceAnswer g_windows10;
OnceAnswer g_native64;

bool ComputeWindows10OrLater() {
  plat::NtVersionNumbers v;
  if (!plat::GetNtVersionNumbers(&v)) return false;
  // Early Windows 10 previews called themselves 6.4. So 10.0 and 6.4 pass, while 6.3 (Windows 8.1)
  // does not.
  return v.major >= 10 || (v.major == 6 && v.minor == 4);
}

bool ComputeNative64Bit() {
  uint16_t arch = 0;
  if (!plat::GetNativeArchitecture(&arch)) return false;
  if (arch == plat::kArchIa64 || arch == plat::kArchAmd64 || arch == plat::kArchArm64) return true;
  uint16_t processMachine = 0, nativeMachine = 0;
  // On ARM64 an emulated x86 process can be told of an x86 processor above, so the native machine
  // is asked for as well.
  if (!plat::GetWow64Machines(&processMachine, &nativeMachine)) return false;
  return nativeMachine == plat::kMachineArm64;
}

void AppendDecimal(std::u16string* out, uint32_t v) {
  // Ten digits hold the largest value, 4294967295. Digits come out lowest first and are appended
  // in reverse: 207 is stored as 7, 0, 2. The do-while makes 0 give one digit.
  char16_t digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char16_t>(u'0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *out += digits[--n];
}

}  // namespace

bool IsWindows10OrLater() { return g_windows10.Get(ComputeWindows10OrLater); }

bool IsNative64Bit() { return g_native64.Get(ComputeNative64Bit); }

void ResetSystemVersionCacheForTest() {
  g_windows10.Reset();
  g_native64.Reset();
}

int GetFileVersionString(std::u16string_view path, std::u16string* out) {
  out->clear();
  std::vector<uint8_t> block;
  if (!plat::ReadFileVersionBlock(path, &block)) return 0;

  int result = 0;
  bool tryText = IsWindows10OrLater() && !IsNative64Bit();
  if (tryText) {
    std::vector<uint8_t> translation;
    if (QueryVersionValue(block, u"\\VarFileInfo\\Translation", &translation) &&
        translation.size() >= 4) {
      for (size_t i = 0; i + 4 <= translation.size(); i += 4) {
        std::u16string key = u"\\StringFileInfo\\";
        AppendHex(&key, LoadLe16(&translation[i]), 4);
        AppendHex(&key, LoadLe16(&translation[i + 2]), 4);
        key += u"\\FileVersion";
        std::u16string text;
        if (!QueryVersionText(block, key, &text)) continue;
        std::u16string cleaned;
        for (char16_t c : text) {
          if (c == u' ') continue;
          cleaned += c == u',' ? u'.' : c;
        }
        if (!cleaned.empty()) {
          *out = std::move(cleaned);
          return 1;
        }
        result = 1;  // an empty text counts as found; the numbers may replace it
        break;
      }
    }
  }

  FixedFileInfo info;
  if (ReadFixedFileInfo(block, &info)) {
    std::u16string numbers;
    AppendDecimal(&numbers, info.fileVersionMs >> 16);
    numbers += u'.';
    AppendDecimal(&numbers, info.fileVersionMs & 0xFFFF);
    numbers += u'.';
    AppendDecimal(&numbers, info.fileVersionLs >> 16);
    numbers += u'.';
    AppendDecimal(&numbers, info.fileVersionLs & 0xFFFF);
    *out = std::move(numbers);
    result = 1;
  }
  return result;
}

}  // namespace PopMgr
