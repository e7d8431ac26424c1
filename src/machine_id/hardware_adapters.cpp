#include "machine_id/hardware_adapters.h"

#include <cstring>
#include <memory>

#include "platform/adapters.h"
#include "text/bytes.h"

namespace PopMgr {
namespace {

namespace ai = plat::adapter_info;

// A null-terminated text inside a fixed field; an unterminated field ends
// at the field's end.
std::string FieldText(const uint8_t* p, size_t field) {
  const void* end = std::memchr(p, 0, field);
  size_t n = end ? static_cast<size_t>(static_cast<const uint8_t*>(end) - p) : field;
  return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

std::vector<AdapterRecord> ParseAdaptersInfo(const uint8_t* data, size_t size) {
  std::vector<AdapterRecord> records;
  if (!data) return records;
  // Next is an address into the buffer, as the system wrote it.
  const uintptr_t base = reinterpret_cast<uintptr_t>(data);
  size_t offset = 0;
  while (offset + ai::kParsedSize <= size) {
    const uint8_t* rec = data + offset;
    AdapterRecord r;
    r.name = FieldText(rec + ai::kAdapterName, ai::kAdapterNameSize);
    r.description = FieldText(rec + ai::kDescription, ai::kDescriptionSize);
    r.addressLength = LoadLe32(rec + ai::kAddressLength);
    size_t n = r.addressLength < ai::kAddressSize ? r.addressLength : ai::kAddressSize;
    r.address.assign(rec + ai::kAddress, rec + ai::kAddress + n);
    r.type = LoadLe32(rec + ai::kType);
    r.gateway =
        FieldText(rec + ai::kGatewayList + ai::kAddrStringIpAddress, ai::kAddrStringTextSize);
    records.push_back(std::move(r));

    uintptr_t next = plat::LoadPointer(rec + ai::kNext);
    if (next == 0) break;
    size_t nextOffset = next - base;
    // Never backwards (no loops), never outside the buffer.
    if (nextOffset <= offset || nextOffset >= size) break;
    offset = nextOffset;
  }
  return records;
}

bool ReadAdaptersInfo(std::vector<AdapterRecord>* records) {
  records->clear();
  uint32_t allocated = ai::kRecordSize;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[allocated]());
  uint32_t size = allocated;
  long rc = plat::GetAdaptersInfo(buffer.get(), &size);
  if (rc == plat::kErrorBufferOverflow) {
    // size now holds what the call asked for. There is only one retry, so a list that grows again
    // in between makes the function fail.
    allocated = size;
    buffer.reset(new uint8_t[allocated]());
    rc = plat::GetAdaptersInfo(buffer.get(), &size);
  }
  // After a failure records stays empty, as it was cleared at the start.
  if (rc != 0) return false;
  *records = ParseAdaptersInfo(buffer.get(), allocated);
  return true;
}

}  // namespace PopMgr
