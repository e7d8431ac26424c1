#include "machine_id/reg_text.h"

#include <vector>

#include "platform/codepage.h"
#include "text/text.h"

namespace PopMgr {

bool ReadAnsiValue(const plat::RegKey& key, std::u16string_view name, size_t capacity,
                   std::string* text) {
  if (!key.valid() || capacity == 0) return false;
  uint32_t type = 0;
  std::vector<uint8_t> data;
  // Room for `capacity` UTF-16 units: every 8-bit character comes from one.
  if (key.QueryValue(name, &type, &data, static_cast<uint32_t>(capacity * 2 + 2)) !=
      plat::kErrorSuccess)
    return false;
  std::string result;
  constexpr uint32_t kRegMultiSz = 7;
  if (type == plat::kRegSz || type == plat::kRegExpandSz || type == kRegMultiSz) {
    result = plat::WideToMultiByte(plat::kCodePageAnsi, DecodeUtf16Le(data));
  } else {
    if (data.size() > capacity) return false;
    for (uint8_t b : data) {
      if (b == 0) break;
      result.push_back(static_cast<char>(b));
    }
  }
  if (result.size() + 1 > capacity) return false;
  *text = result;
  return true;
}

long WriteAnsiValue(const plat::RegKey& key, std::u16string_view name, const std::string& text) {
  // The count leaves the null out, but the null is in the buffer: the system
  // then stores it too, so what is stored never depends on the memory after
  // the text.
  std::vector<uint8_t> bytes = plat::RegSzBytes(plat::MultiByteToWide(plat::kCodePageAnsi, text));
  return key.SetValue(name, plat::kRegSz, bytes.data(), static_cast<uint32_t>(bytes.size() - 2));
}

}  // namespace PopMgr
