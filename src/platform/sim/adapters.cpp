/*
 * Answers the adapter query from a list set beforehand, laid out as a chain of fixed-size records
 * in the caller's buffer. The sim functions set the list and the forced error that GetAdaptersInfo
 * reads, all under the facility's lock. A caller normally asks twice: a null or small buffer gets
 * the needed size, and a buffer of that size gets the records.
 */
#include "platform/adapters.h"

#include <algorithm>
#include <cstring>

#include "platform/registry.h"
#include "platform/sim/facility.h"
#include "platform/sim/sim_adapters.h"
#include "text/bytes.h"

namespace PopMgr::plat {
namespace {

struct State {
  std::vector<sim::SimAdapter> adapters;
  long error = kErrorSuccess;
  int calls = 0;
};

using Sim = sim::Facility<State>;

// Copies text into a fixed field, cut to leave room for the terminator.
void PutText(uint8_t* p, size_t field, const std::string& text) {
  // The field must hold at least one byte, or field - 1 would wrap. With a field of 16 and a text
  // of 20 bytes, 15 are copied and p[15] becomes the terminator.
  size_t n = std::min(text.size(), field - 1);
  std::memcpy(p, text.data(), n);
  p[n] = 0;
}

}  // namespace

long GetAdaptersInfo(void* buffer, uint32_t* size) {
  namespace ai = adapter_info;
  return Sim::With([&](State& s) -> long {
    // Counted before any check, so failed calls and size queries count too.
    ++s.calls;
    if (!size) return 87;  // ERROR_INVALID_PARAMETER
    // A forced error wins over the list, and an empty list is reported before the buffer is looked
    // at; neither touches *size.
    if (s.error != kErrorSuccess) return s.error;
    if (s.adapters.empty()) return kErrorNoData;
    const uint32_t needed = static_cast<uint32_t>(s.adapters.size()) * ai::kRecordSize;
    if (!buffer || *size < needed) {
      *size = needed;
      return kErrorBufferOverflow;
    }
    uint8_t* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, needed);
    // Next holds the address of the following record, as the system writes it.
    const uintptr_t base = reinterpret_cast<uintptr_t>(out);
    for (size_t i = 0; i < s.adapters.size(); ++i) {
      const sim::SimAdapter& a = s.adapters[i];
      uint8_t* rec = out + i * ai::kRecordSize;
      // With two adapters the first record's Next is base + kRecordSize and the second's is 0,
      // which ends the chain.
      const bool last = i + 1 == s.adapters.size();
      StorePointer(rec + ai::kNext, last ? 0 : base + (i + 1) * ai::kRecordSize);
      PopMgr::StoreLe32(rec + ai::kIndex, static_cast<uint32_t>(i + 1));
      PutText(rec + ai::kAdapterName, ai::kAdapterNameSize, a.name);
      PutText(rec + ai::kDescription, ai::kDescriptionSize, a.description);
      PopMgr::StoreLe32(rec + ai::kAddressLength, static_cast<uint32_t>(a.mac.size()));
      std::memcpy(rec + ai::kAddress, a.mac.data(),
                  std::min<size_t>(a.mac.size(), ai::kAddressSize));
      PopMgr::StoreLe32(rec + ai::kType, a.type);
      PutText(rec + ai::kGatewayList + ai::kAddrStringIpAddress, ai::kAddrStringTextSize,
              a.gateway);
    }
    return kErrorSuccess;
  });
}

namespace sim {

void ResetAdapters() { Sim::Reset(); }

void SetAdapters(const std::vector<SimAdapter>& adapters) {
  Sim::With([&](State& s) { s.adapters = adapters; });
}

void SetAdaptersInfoError(long error) {
  Sim::With([&](State& s) { s.error = error; });
}

int AdaptersInfoCallCount() {
  return Sim::With([](State& s) { return s.calls; });
}

}  // namespace sim
}  // namespace PopMgr::plat
