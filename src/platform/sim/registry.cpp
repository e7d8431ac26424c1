/*
 * Simulates a registry in memory as three trees of nodes. RegKey methods walk from a root or an
 * open key to a node, check access and give out a handle number that maps to the node and its
 * granted access. Later calls look that number up again, so a handle that was closed or dropped by
 * a reset yields an error. The sim functions reach the trees by path, past the access checks, to
 * set up and inspect the contents.
 */
#include <map>
#include <memory>

#include "platform/registry.h"
#include "platform/sim/facility.h"
#include "platform/sim/sim_registry.h"
#include "text/bytes.h"
#include "text/text.h"

namespace PopMgr::plat {
namespace {

// Compares names after folding each unit with AsciiLower, so the maps treat "Run" and "RUN" as one
// name and keep the spelling that was inserted first. If one name is the start of the other, the
// shorter sorts first.
struct FoldLess {
  bool operator()(const std::u16string& a, const std::u16string& b) const {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
      char16_t x = PopMgr::AsciiLower(a[i]), y = PopMgr::AsciiLower(b[i]);
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

struct Value {
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

// The names in keys and order must stay in step: Walk adds to both and DeleteKey removes from
// both. Shared ownership lets an open handle keep its node after the key is deleted from its
// parent.
struct Node {
  std::map<std::u16string, std::shared_ptr<Node>, FoldLess> keys;
  std::map<std::u16string, Value, FoldLess> values;
  std::vector<std::u16string> order;  // subkey names in creation order (enumeration order)
  bool denied = false;
};

struct OpenKey {
  std::shared_ptr<Node> node;
  uint32_t access = 0;
};

struct State {
  std::shared_ptr<Node> roots[3];  // HKLM 32-bit view, HKLM 64-bit view, HKCU
  std::map<uintptr_t, OpenKey> open;
  // Reset leaves this alone, so a RegKey that outlives a reset cannot close a newer key that
  // happens to have the same number.
  uintptr_t next = 0x1000;
  bool writable = true;
  bool process64 = false;
  int writes = 0;
  // Fills the roots, since Walk uses its starting node without a null check.
  State() { Reset(); }
  // Handles keep their numbers across resets.
  void Reset() {
    for (auto& r : roots) r = std::make_shared<Node>();
    open.clear();
    writable = true;
    process64 = false;
    writes = 0;
  }
};

using Sim = sim::Facility<State>;

// Gives the index into State::roots. The current user has one tree for both views. For the local
// machine an explicit view flag beats the process bitness, and the 64-bit flag wins if both are
// set.
int RootIndex(const State& r, RegRoot root, uint32_t access) {
  if (root == RegRoot::CurrentUser) return 2;
  if (access & kKeyWow64_64Key) return 1;
  if (access & kKeyWow64_32Key) return 0;
  return r.process64 ? 1 : 0;
}

int RootIndex(RegRoot root, sim::RegView view) {
  if (root == RegRoot::CurrentUser) return 2;
  return view == sim::RegView::View64 ? 1 : 0;
}

std::vector<std::u16string> Split(std::u16string_view path) {
  std::vector<std::u16string> parts;
  std::u16string cur;
  for (char16_t c : path) {
    if (c == u'\\') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

// Walks (and with create, makes) the path below node. Null when absent.
std::shared_ptr<Node> Walk(std::shared_ptr<Node> node, std::u16string_view path, bool create,
                           bool* denied) {
  for (const auto& part : Split(path)) {
    auto it = node->keys.find(part);
    if (it == node->keys.end()) {
      if (!create) return nullptr;
      auto child = std::make_shared<Node>();
      node->keys[part] = child;
      // Keeps the creation order that EnumSubKey reports, which the sorted map would lose.
      node->order.push_back(part);
      node = child;
    } else {
      node = it->second;
    }
    // Looks at each node stepped into, so a denied parent also blocks the keys below it, but the
    // starting node is not checked. The flag is only ever set here, so callers start it at false.
    if (node->denied && denied) *denied = true;
  }
  return node;
}

// Asking for either of these rights counts as opening for writing, which is refused while the
// registry is not writable.
constexpr uint32_t kWriteBits = kKeySetValue | kKeyCreateSubKey;

uint16_t UnitAt(const uint8_t* bytes, size_t index) { return PopMgr::LoadLe16(bytes + 2 * index); }

// RegSetValueExW's rule for string types: when the last counted unit is not
// null and the unit right after the counted bytes is, the null is stored too.
// Like the system, this reads one unit past the caller's count.
uint32_t StoredSize(uint32_t type, const uint8_t* bytes, uint32_t size) {
  constexpr uint32_t kRegMultiSz = 7;
  if (size < 2 || !bytes) return size;
  if (type != kRegSz && type != kRegExpandSz && type != kRegMultiSz) return size;
  const size_t units = size / 2;
  // For "ab" passed as 4 bytes with a null behind it, the last counted unit is b and the next is
  // null, so 6 bytes are stored. Passed as 6 bytes, the null is already counted and the size stays
  // 6. The unit past the end is read only if the last counted one is not null.
  if (UnitAt(bytes, units - 1) != 0 && UnitAt(bytes, units) == 0) return size + 2;
  return size;
}

// Each open gets a new number, even for a node that is already open, so two handles to one key can
// have different rights.
uintptr_t Register(State& r, std::shared_ptr<Node> node, uint32_t access) {
  uintptr_t h = r.next++;
  r.open[h] = OpenKey{std::move(node), access};
  return h;
}

}  // namespace

void RegKeyTraits::close(uintptr_t key) noexcept {
  // Erasing a number that is no longer in the map does nothing, as when a key is closed after a
  // reset.
  Sim::With([&](State& r) { r.open.erase(key); });
}

RegKey RegKey::Open(RegRoot root, std::u16string_view path, uint32_t access, long* error) {
  return Sim::With([&](State& r) {
    bool denied = false;
    auto node = Walk(r.roots[RootIndex(r, root, access)], path, false, &denied);
    long rc = kErrorSuccess;
    // Absence is tested first, so a missing key under a denied parent reports not found and not
    // access denied.
    if (!node)
      rc = kErrorFileNotFound;
    else if (denied || (!r.writable && (access & kWriteBits) && root == RegRoot::LocalMachine))
      rc = kErrorAccessDenied;
    if (error) *error = rc;
    if (rc != kErrorSuccess) return RegKey();
    return RegKey(Register(r, node, access));
  });
}

RegKey RegKey::Create(RegRoot root, std::u16string_view path, uint32_t access, long* error) {
  return Sim::With([&](State& r) {
    // Tested before Walk, which would otherwise add the missing keys although the call is refused.
    if (!r.writable && root == RegRoot::LocalMachine) {
      if (error) *error = kErrorAccessDenied;
      return RegKey();
    }
    bool denied = false;
    auto node = Walk(r.roots[RootIndex(r, root, access)], path, true, &denied);
    if (denied) {
      if (error) *error = kErrorAccessDenied;
      return RegKey();
    }
    if (error) *error = kErrorSuccess;
    return RegKey(Register(r, node, access));
  });
}

RegKey RegKey::OpenSub(std::u16string_view path, uint32_t access, long* error) const {
  return Sim::With([&](State& r) {
    auto it = r.open.find(m_key.get());
    long rc = kErrorSuccess;
    std::shared_ptr<Node> node;
    bool denied = false;
    if (it == r.open.end())
      rc = 6;  // ERROR_INVALID_HANDLE
    else if (!(node = Walk(it->second.node, path, false, &denied)))
      rc = kErrorFileNotFound;
    else if (denied || (!r.writable && (access & kWriteBits)))
      rc = kErrorAccessDenied;
    if (error) *error = rc;
    if (rc != kErrorSuccess) return RegKey();
    return RegKey(Register(r, node, access));
  });
}

long RegKey::QueryValue(std::u16string_view name, uint32_t* type, std::vector<uint8_t>* data,
                        uint32_t capacity) const {
  // Cleared up front, so data is empty after any failure.
  data->clear();
  return Sim::With([&](State& r) -> long {
    auto it = r.open.find(m_key.get());
    if (it == r.open.end()) return 6;
    if (!(it->second.access & kKeyQueryValue)) return kErrorAccessDenied;
    auto v = it->second.node->values.find(std::u16string(name));
    if (v == it->second.node->values.end()) return kErrorFileNotFound;
    // Set before the size check, so a caller that gets kErrorMoreData still learns the type.
    if (type) *type = v->second.type;
    if (v->second.data.size() > capacity) return kErrorMoreData;
    *data = v->second.data;
    return kErrorSuccess;
  });
}

long RegKey::SetValue(std::u16string_view name, uint32_t type, const void* data,
                      uint32_t size) const {
  return Sim::With([&](State& r) -> long {
    auto it = r.open.find(m_key.get());
    if (it == r.open.end()) return 6;
    // The right was fixed when the key was opened, but writable is read now, so turning it off
    // also stops writes through keys already open.
    if (!(it->second.access & kKeySetValue) || !r.writable) return kErrorAccessDenied;
    const auto* bytes = static_cast<const uint8_t*>(data);
    size = StoredSize(type, bytes, size);
    // Replaces type and data together; a name that differs only by case hits the same value and
    // keeps its first spelling.
    it->second.node->values[std::u16string(name)] =
        Value{type, std::vector<uint8_t>(bytes, bytes + size)};
    // Counts successful SetValue calls only; creating keys or storing through PutValue does not
    // change it.
    r.writes++;
    return kErrorSuccess;
  });
}

long RegKey::EnumSubKey(uint32_t index, std::u16string* name, uint32_t capacity) const {
  return Sim::With([&](State& r) -> long {
    auto it = r.open.find(m_key.get());
    if (it == r.open.end()) return 6;
    if (!(it->second.access & kKeyEnumerateSubKeys)) return kErrorAccessDenied;
    const auto& order = it->second.node->order;
    if (index >= order.size()) return kErrorNoMoreItems;
    // Capacity includes room for a closing null, so a name of 3 units needs a capacity of 4.
    if (order[index].size() + 1 > capacity) return kErrorMoreData;
    *name = order[index];
    return kErrorSuccess;
  });
}

namespace sim {

void ResetRegistry() { Sim::Reset(); }

// Affects later opens that give no view flag; keys already open keep their nodes.
void SetProcess64Bit(bool is64) {
  Sim::With([&](State& r) { r.process64 = is64; });
}

void SetRegistryWritable(bool writable) {
  Sim::With([&](State& r) { r.writable = writable; });
}

void DenyKey(RegRoot root, RegView view, const std::u16string& path, bool denied) {
  Sim::With([&](State& r) {
    // Creates the path if it is missing. Keys opened earlier are not affected, as denial is
    // checked only while walking.
    Walk(r.roots[RootIndex(root, view)], path, true, nullptr)->denied = denied;
  });
}

void PutKey(RegRoot root, RegView view, const std::u16string& path) {
  Sim::With([&](State& r) { Walk(r.roots[RootIndex(root, view)], path, true, nullptr); });
}

void PutValue(RegRoot root, RegView view, const std::u16string& path, const std::u16string& name,
              uint32_t type, const std::vector<uint8_t>& data) {
  Sim::With([&](State& r) {
    // Stores the bytes exactly as given, without the StoredSize rule, and creates missing keys on
    // the way.
    Walk(r.roots[RootIndex(root, view)], path, true, nullptr)->values[name] = Value{type, data};
  });
}

void PutString(RegRoot root, RegView view, const std::u16string& path, const std::u16string& name,
               const std::u16string& text, uint32_t type) {
  PutValue(root, view, path, name, type, RegSzBytes(text));
}

// Either output may be null, which HasValue uses to test for presence alone. On failure neither is
// touched.
bool GetValue(RegRoot root, RegView view, const std::u16string& path, const std::u16string& name,
              uint32_t* type, std::vector<uint8_t>* data) {
  return Sim::With([&](State& r) {
    auto node = Walk(r.roots[RootIndex(root, view)], path, false, nullptr);
    if (!node) return false;
    auto v = node->values.find(name);
    if (v == node->values.end()) return false;
    if (type) *type = v->second.type;
    if (data) *data = v->second.data;
    return true;
  });
}

std::u16string GetString(RegRoot root, RegView view, const std::u16string& path,
                         const std::u16string& name) {
  std::vector<uint8_t> data;
  // A missing key or value gives an empty string; HasValue can tell the two cases apart.
  if (!GetValue(root, view, path, name, nullptr, &data)) return {};
  return PopMgr::DecodeUtf16Le(data);
}

bool HasValue(RegRoot root, RegView view, const std::u16string& path, const std::u16string& name) {
  return GetValue(root, view, path, name, nullptr, nullptr);
}

void DeleteKey(RegRoot root, RegView view, const std::u16string& path) {
  Sim::With([&](State& r) {
    auto parts = Split(path);
    // An empty path names the root itself, which has no parent to be removed from.
    if (parts.empty()) return;
    std::u16string leaf = parts.back();
    parts.pop_back();
    std::u16string parent;
    for (auto& p : parts) parent += p + u"\\";
    auto node = Walk(r.roots[RootIndex(root, view)], parent, false, nullptr);
    if (!node) return;
    // Takes the whole subtree out of reach by path, while handles into it still hold their nodes.
    node->keys.erase(leaf);
    for (auto it = node->order.begin(); it != node->order.end(); ++it)
      if (!FoldLess()(*it, leaf) && !FoldLess()(leaf, *it)) {
        // Neither name sorting before the other means they are equal under folding, so the entry
        // is found even if leaf is spelled in another case. The loop must stop here because erase
        // invalidates the iterator.
        node->order.erase(it);
        break;
      }
  });
}

int OpenKeyCount() {
  return Sim::With([](State& r) { return static_cast<int>(r.open.size()); });
}

int RegistryWriteCount() {
  return Sim::With([](State& r) { return r.writes; });
}

}  // namespace sim
}  // namespace PopMgr::plat
