// Registry values of any type and content in the simulated registry, read by
// the product id, both machine-id caches, the 8-bit value reader and the
// network-adapter classification of the version-2 machine id.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_targets.h"
#include "fuzz_util.h"
#include "machine_id/mac_address.h"
#include "machine_id/mid.h"
#include "machine_id/mid2.h"
#include "machine_id/reg_text.h"
#include "platform/registry.h"
#include "platform/sim/sim_codepage.h"
#include "platform/sim/sim_fs.h"
#include "platform/sim/sim_registry.h"
#include "product/product.h"

using namespace PopMgr;

namespace popmgr_fuzz {
namespace {

using plat::RegRoot;
using plat::sim::RegView;

// CheckAdapters allows at most one listed adapter because a single subkey, 0000, is written below
// this class key. Adding another adapter here means raising that bound.
const std::u16string kClassKey =
    u"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
const std::u16string kAdapterKey = kClassKey + u"\\0000";
// ReadCachedMID2 takes no path, so this must equal the key it reads, or the m2 value would never
// reach it.
const std::u16string kMid2Key = u"SOFTWARE\\ComCorvid";

// The library in C:\Program Files\Vistra\bin with the viewer one folder up.
void SetUpProductOnce() {
  // The static initialiser runs once per process. Only the registry is reset for each input, so
  // the files and module path set here stay in place for later inputs.
  static const bool done = [] {
    plat::sim::ResetFileSystem();
    plat::sim::ResetCodePage();
    plat::sim::SetAppDataFolder(u"C:\\Users\\fuzz\\AppData\\Roaming");
    plat::sim::AddFile(u"C:\\Program Files\\Vistra\\bin\\PopMgrSub.dll", "MZ");
    plat::sim::SetModulePath(u"C:\\Program Files\\Vistra\\bin\\PopMgrSub.dll");
    plat::sim::AddFile(u"C:\\Program Files\\Vistra\\VistraViewer.exe", "MZ");
    // The input's PID is stored under this product's key, so the fixture must be detected as
    // exactly this product.
    FUZZ_CHECK(PopMgr::DetectProduct(1) == PopMgr::kProductVistra);
    return true;
  }();
  (void)done;
}

struct Value {
  bool present = false;
  uint32_t type = 0;
  std::vector<uint8_t> bytes;
};

// A type byte of 0xFF marks the value as absent, yet its length and bytes are still consumed, so
// later values keep their place. FF 02 00 41 42 uses five bytes and stores nothing. An exhausted
// input gives a present value of type 0 without bytes. A length above 1100 is cut, and the surplus
// becomes the start of the next value.
Value NextValue(InputSplitter* in) {
  Value v;
  const uint8_t type = in->Byte();
  v.present = type != 0xFF;
  v.type = type;
  v.bytes = in->PieceU16(1100);
  return v;
}

void Put(const std::u16string& path, const std::u16string& name, const Value& v) {
  if (v.present)
    plat::sim::PutValue(RegRoot::LocalMachine, RegView::Default, path, name, v.type, v.bytes);
}

// UTF-16LE units up to the first null.
std::u16string UnitsUpToNull(const std::vector<uint8_t>& bytes) {
  // A trailing odd byte is ignored and a missing null is accepted: 41 00 42 gives "A".
  std::u16string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    if (c == 0) break;
    text += c;
  }
  return text;
}

bool IsStringType(uint32_t type) { return type == plat::kRegSz || type == plat::kRegExpandSz; }

// An empty result is accepted whatever is stored; only a non-empty one is held against the raw
// value.
void CheckProductPid(const Value& pid) {
  const std::u16string text = PopMgr::GetProductPid(1);
  if (text.empty()) return;
  // Only a string value with an even byte count that ends in a null is read.
  FUZZ_CHECK(pid.present && IsStringType(pid.type));
  // The size is tested first because the next line indexes the last two bytes. 31 00 00 00 passes
  // as "1", while 31 00 alone lacks the null.
  FUZZ_CHECK(pid.bytes.size() % 2 == 0 && pid.bytes.size() >= 2);
  FUZZ_CHECK(pid.bytes[pid.bytes.size() - 1] == 0 && pid.bytes[pid.bytes.size() - 2] == 0);
  FUZZ_CHECK(text == UnitsUpToNull(pid.bytes));
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Two independent checks share the stored value: size is the caller's buffer for the whole id,
// capacity the limit given to the 8-bit reader.
void CheckCachedMid(size_t size, size_t capacity) {
  // The 'x' filling ensures that a null found by strlen was written by the reader. Size 0 goes in
  // with a null pointer.
  std::vector<char> out(size ? size : 1, 'x');
  const bool ok = ReadCachedMID(size ? out.data() : nullptr, size);
  if (ok) {
    // The id has 32 characters, so with its null it needs at least 33 bytes.
    FUZZ_CHECK(size >= 33);
    FUZZ_CHECK(std::strlen(out.data()) == 32);
    plat::RegKey key = plat::RegKey::Open(RegRoot::LocalMachine, kMidKeyPath, plat::kKeyQueryValue);
    std::string stored;
    FUZZ_CHECK(ReadAnsiValue(key, u"mid", 1024, &stored) && stored.size() == 64);
    char digest[33] = {};
    HashMID(out.data(), digest, sizeof digest);
    // The stored text is the id followed by its digest, 32 characters each. The digest may differ
    // in case; the id must match exactly.
    FUZZ_CHECK(EqualNoCase(digest, stored.substr(32)));
    FUZZ_CHECK(stored.compare(0, 32, out.data()) == 0);
  }

  plat::RegKey key = plat::RegKey::Open(RegRoot::LocalMachine, kMidKeyPath, plat::kKeyQueryValue);
  std::string text = "untouched";
  if (ReadAnsiValue(key, u"mid", capacity, &text)) {
    // The capacity counts the null: 100 allows 99 characters, and 0 allows no successful read at
    // all.
    FUZZ_CHECK(text.size() + 1 <= capacity);
    FUZZ_CHECK(text.find('\0') == std::string::npos);
  } else {
    FUZZ_CHECK(text == "untouched");
  }
}

void CheckCachedMid2() {
  std::u16string cached = u"untouched";
  // 7 is outside the valid results, so a success that leaves the flag unset fails the range check
  // below.
  int is_guid = 7;
  if (PopMgr::ReadCachedMID2(&cached, &is_guid) == 1) {
    FUZZ_CHECK(cached.size() <= 44);
    FUZZ_CHECK(is_guid == 0 || is_guid == 1);
    // This holds in one direction only: the prefix requires the flag, but a set flag does not
    // require the prefix.
    if (cached.compare(0, 8, u"ffffffff") == 0) FUZZ_CHECK(is_guid == 1);
  } else {
    FUZZ_CHECK(cached == u"untouched");
  }
}

void CheckAdapters(const Value& instance_id) {
  // The list starts filled to show that old entries are dropped: returning 0 with this one still
  // present fails the next check.
  std::vector<std::u16string> list{u"left over"};
  const int listed = PopMgr::ListPhysicalAdapters(list);
  FUZZ_CHECK(listed == (list.empty() ? 0 : 1));
  FUZZ_CHECK(list.size() <= 1);
  for (const auto& id : list) FUZZ_CHECK(id.find(u'\0') == std::u16string::npos);

  const std::u16string services[] = {u"{FUZZ-ADAPTER}", UnitsUpToNull(instance_id.bytes)};
  for (const std::u16string& service : services) {
    int physical = 7, wireless = 7;
    FUZZ_CHECK(PopMgr::ClassifyAdapter(service, physical, wireless) == 1);
    FUZZ_CHECK(physical == 0 || physical == 1);
    // An adapter may be wireless only if it is also physical.
    FUZZ_CHECK(wireless == 0 || (wireless == 1 && physical == 1));
  }
}

}  // namespace

void FuzzRegistryValues(const uint8_t* data, size_t size) {
  SetUpProductOnce();
  plat::sim::ResetRegistry();
  InputSplitter in(data, size);
  // The order of these reads is the input format, and RegistryValueSeeds in make_seeds.cpp writes
  // the same one. Changing it alters the meaning of existing inputs.
  const Value pid = NextValue(&in);
  const Value mid = NextValue(&in);
  const Value m2 = NextValue(&in);
  const Value instance_id = NextValue(&in);
  const Value bus_type = NextValue(&in);
  const Value driver_desc = NextValue(&in);
  const Value lower_range = NextValue(&in);
  // Sizes run from 0 to 79, on both sides of the 33 bytes an id needs; capacities run from 0 to
  // 1199.
  const size_t outSize = in.Byte() % 80;
  const size_t capacity = in.U16() % 1200;

  const std::u16string product_key =
      PopMgr::LookupProduct(PopMgr::RegistryKeyTable(), PopMgr::kProductVistra);
  // The key is created even when PID is absent, so a missing value is tried under an existing key.
  plat::sim::PutKey(RegRoot::LocalMachine, RegView::Default, product_key);
  Put(product_key, u"PID", pid);
  Put(kMidKeyPath, u"mid", mid);
  Put(kMid2Key, u"m2", m2);
  plat::sim::PutKey(RegRoot::LocalMachine, RegView::Default, kAdapterKey + u"\\NDI\\Interfaces");
  Put(kAdapterKey, u"NetCfgInstanceId", instance_id);
  Put(kAdapterKey, u"BusType", bus_type);
  Put(kAdapterKey, u"DriverDesc", driver_desc);
  Put(kAdapterKey + u"\\NDI\\Interfaces", u"LowerRange", lower_range);

  CheckProductPid(pid);
  CheckCachedMid(outSize, capacity);
  CheckCachedMid2();
  CheckAdapters(instance_id);
  // The checks' own RegKey objects are out of scope by now, so a remaining open key was leaked by
  // a reader.
  FUZZ_CHECK(plat::sim::OpenKeyCount() == 0);
}

}  // namespace popmgr_fuzz

POPMGR_FUZZ_ENTRY(popmgr_fuzz::FuzzRegistryValues)
