#include "product/version_resource.h"

#include <cstring>

#include "text/bytes.h"
#include "text/text.h"

namespace PopMgr {
namespace {

// No bounds check here: the caller first makes sure that the two bytes at this offset lie inside
// the vector.
uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return LoadLe16(b.data() + at); }
uint32_t U32(const std::vector<uint8_t>& b, size_t at) { return LoadLe32(b.data() + at); }

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
size_t Align4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// One node of the tree, located inside the block.
struct NodeView {
  size_t start = 0;  // offset of wLength
  size_t end = 0;    // start + wLength, clipped to the block
  uint16_t valueLength = 0;
  uint16_t type = 0;
  size_t key = 0;       // offset of szKey
  size_t keyLen = 0;    // in UTF-16 units, without the null
  size_t value = 0;     // offset of the value
  size_t children = 0;  // offset of the first child
};

// Reads the node at `start`, bounded by `limit`. False when malformed.
bool ReadNode(const std::vector<uint8_t>& b, size_t start, size_t limit, NodeView* n) {
  if (start + 6 > limit) return false;
  uint16_t length = U16(b, start);
  if (length < 6) return false;
  n->start = start;
  n->end = start + length > limit ? limit : start + length;
  n->valueLength = U16(b, start + 2);
  n->type = U16(b, start + 4);
  n->key = start + 6;
  size_t i = n->key;
  while (i + 1 < n->end && U16(b, i) != 0) i += 2;
  if (i + 1 >= n->end) return false;  // unterminated key
  n->keyLen = (i - n->key) / 2;
  n->value = Align4(i + 2);
  size_t valueBytes = n->type == 1 ? static_cast<size_t>(n->valueLength) * 2 : n->valueLength;
  n->children = Align4(n->value + valueBytes);
  return true;
}

bool KeyIs(const std::vector<uint8_t>& b, const NodeView& n, std::u16string_view name) {
  if (n.keyLen != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (AsciiUpper(static_cast<char16_t>(U16(b, n.key + 2 * i))) != AsciiUpper(name[i]))
      return false;
  return true;
}

// The root's own key is not compared. Runs of backslashes count as one separator, so both "\" and
// an empty path give the root.
bool FindPath(const std::vector<uint8_t>& b, std::u16string_view path, NodeView* out) {
  NodeView node;
  if (!ReadNode(b, 0, b.size(), &node)) return false;
  size_t pos = 0;
  while (pos < path.size()) {
    while (pos < path.size() && path[pos] == u'\\') ++pos;
    if (pos >= path.size()) break;
    size_t next = path.find(u'\\', pos);
    if (next == std::u16string_view::npos) next = path.size();
    std::u16string_view name = path.substr(pos, next - pos);
    pos = next;
    bool found = false;
    // The first child with a matching key is taken; there is no return to a later sibling if the
    // rest of the path fails below it.
    for (size_t at = node.children; at < node.end;) {
      NodeView child;
      // Without a readable child there is no length to find the next sibling by, so the search of
      // this level ends.
      if (!ReadNode(b, at, node.end, &child)) break;
      if (KeyIs(b, child, name)) {
        node = child;
        found = true;
        break;
      }
      // Steps by the stored length: a child at 92 with length 30 ends at 122, and the next starts
      // at 124. ReadNode's minimum of 6 guarantees that the loop moves forward.
      at = Align4(child.start + U16(b, child.start));
    }
    if (!found) return false;
  }
  *out = node;
  return true;
}

// --- builder ----------------------------------------------------------------

void Put16(std::vector<uint8_t>* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v));
  b->push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>* b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v));
  Put16(b, static_cast<uint16_t>(v >> 16));
}

void Pad4(std::vector<uint8_t>* b) {
  while (b->size() % 4) b->push_back(0);
}

// A node with its value bytes and already packed children.
std::vector<uint8_t> Node(std::u16string_view key, uint16_t type, uint16_t valueLength,
                          const std::vector<uint8_t>& value,
                          const std::vector<std::vector<uint8_t>>& children) {
  std::vector<uint8_t> b;
  Put16(&b, 0);
  Put16(&b, valueLength);
  Put16(&b, type);
  for (char16_t c : key) Put16(&b, c);
  Put16(&b, 0);
  Pad4(&b);
  b.insert(b.end(), value.begin(), value.end());
  for (const auto& child : children) {
    Pad4(&b);
    b.insert(b.end(), child.begin(), child.end());
  }
  uint16_t length = static_cast<uint16_t>(b.size());
  b[0] = static_cast<uint8_t>(length);
  b[1] = static_cast<uint8_t>(length >> 8);
  return b;
}

std::vector<uint8_t> TextNode(std::u16string_view key, std::u16string_view text) {
  std::vector<uint8_t> v;
  for (char16_t c : text) Put16(&v, c);
  Put16(&v, 0);
  // The count is in UTF-16 units with the null: "1.0" gives 4, for 8 bytes.
  return Node(key, 1, static_cast<uint16_t>(text.size() + 1), v, {});
}

}  // namespace

bool QueryVersionValue(const std::vector<uint8_t>& block, std::u16string_view path,
                       std::vector<uint8_t>* out, bool* isText) {
  NodeView n;
  if (!FindPath(block, path, &n)) return false;
  size_t bytes = n.type == 1 ? static_cast<size_t>(n.valueLength) * 2 : n.valueLength;
  size_t begin = n.value > n.end ? n.end : n.value;
  size_t end = begin + bytes > n.end ? n.end : begin + bytes;
  out->assign(block.begin() + static_cast<std::ptrdiff_t>(begin),
              block.begin() + static_cast<std::ptrdiff_t>(end));
  if (isText) *isText = n.type == 1;
  return true;
}

bool QueryVersionText(const std::vector<uint8_t>& block, std::u16string_view path,
                      std::u16string* out) {
  std::vector<uint8_t> bytes;
  if (!QueryVersionValue(block, path, &bytes)) return false;
  *out = DecodeUtf16Le(bytes);
  return true;
}

bool ReadFixedFileInfo(const std::vector<uint8_t>& block, FixedFileInfo* out) {
  std::vector<uint8_t> v;
  if (!QueryVersionValue(block, u"\\", &v) || v.size() < FixedFileInfo::kSize) return false;
  uint32_t f[13];
  for (size_t i = 0; i < 13; ++i) f[i] = U32(v, 4 * i);
  FixedFileInfo info;
  info.signature = f[0];
  info.strucVersion = f[1];
  info.fileVersionMs = f[2];
  info.fileVersionLs = f[3];
  info.productVersionMs = f[4];
  info.productVersionLs = f[5];
  info.fileFlagsMask = f[6];
  info.fileFlags = f[7];
  info.fileOs = f[8];
  info.fileType = f[9];
  info.fileSubtype = f[10];
  info.fileDateMs = f[11];
  info.fileDateLs = f[12];
  *out = info;
  return true;
}

std::vector<std::pair<uint16_t, uint16_t>> ReadTranslations(const std::vector<uint8_t>& block) {
  std::vector<std::pair<uint16_t, uint16_t>> pairs;
  std::vector<uint8_t> v;
  if (!QueryVersionValue(block, u"\\VarFileInfo\\Translation", &v)) return pairs;
  // Left-over bytes are ignored: ten bytes give two pairs.
  for (size_t i = 0; i + 4 <= v.size(); i += 4) pairs.emplace_back(U16(v, i), U16(v, i + 2));
  return pairs;
}

VersionResourceSpec MakeVersionSpec(uint16_t a, uint16_t b, uint16_t c, uint16_t d,
                                    const std::u16string* fileVersionText, uint16_t language,
                                    uint16_t codePage) {
  VersionResourceSpec desc;
  desc.fixed.fileVersionMs = VersionHalves(a, b);
  desc.fixed.fileVersionLs = VersionHalves(c, d);
  desc.fixed.productVersionMs = desc.fixed.fileVersionMs;
  desc.fixed.productVersionLs = desc.fixed.fileVersionLs;
  desc.translations.emplace_back(language, codePage);
  if (fileVersionText) {
    std::u16string key;
    AppendHex(&key, language, 4);
    AppendHex(&key, codePage, 4);
    desc.stringTables.push_back({key, {{u"FileVersion", *fileVersionText}}});
  }
  return desc;
}

std::vector<uint8_t> BuildVersionResource(const VersionResourceSpec& desc) {
  std::vector<uint8_t> fixed;
  if (desc.hasFixedInfo) {
    const FixedFileInfo& f = desc.fixed;
    for (uint32_t v : {f.signature, f.strucVersion, f.fileVersionMs, f.fileVersionLs,
                       f.productVersionMs, f.productVersionLs, f.fileFlagsMask, f.fileFlags,
                       f.fileOs, f.fileType, f.fileSubtype, f.fileDateMs, f.fileDateLs})
      Put32(&fixed, v);
  }
  std::vector<std::vector<uint8_t>> children;
  if (!desc.stringTables.empty()) {
    std::vector<std::vector<uint8_t>> tables;
    for (const auto& table : desc.stringTables) {
      std::vector<std::vector<uint8_t>> strings;
      for (const auto& [name, text] : table.strings) strings.push_back(TextNode(name, text));
      tables.push_back(Node(table.key, 1, 0, {}, strings));
    }
    children.push_back(Node(u"StringFileInfo", 1, 0, {}, tables));
  }
  if (!desc.translations.empty() || desc.useRawTranslation) {
    std::vector<uint8_t> pairs;
    for (const auto& [language, codePage] : desc.translations) {
      Put16(&pairs, language);
      Put16(&pairs, codePage);
    }
    if (desc.useRawTranslation) pairs = desc.rawTranslation;
    children.push_back(
        Node(u"VarFileInfo", 1, 0, {},
             {Node(u"Translation", 0, static_cast<uint16_t>(pairs.size()), pairs, {})}));
  }
  return Node(u"VS_VERSION_INFO", 0, static_cast<uint16_t>(fixed.size()), fixed, children);
}

}  // namespace PopMgr
