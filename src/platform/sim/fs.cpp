/*
 * Keeps a file system in memory as a flat map from folded path to node, and runs file, folder and
 * profile calls against it. Paths go through Key first, so spellings that differ in case or
 * slashes meet in one node, and a folder's contents are found by their key alone. Helpers that
 * take a State& expect the lock to be held already. The sim functions arrange files and failures,
 * bypassing the read-only rule that the platform calls obey.
 */
#include <map>
#include <optional>

#include "platform/codepage.h"
#include "platform/fs.h"
#include "platform/sim/facility.h"
#include "platform/sim/sim_fs.h"
#include "text/text.h"

namespace PopMgr::plat {
namespace {

struct Node {
  bool dir = false;
  bool readOnly = false;  // folders: nothing may be created below
  std::string data;
  // When set, it stands in for the size of `data`, so a huge file needs no bytes.
  std::optional<uint64_t> reportedSize;
  bool heldOpen = false;
  // Append handles open on this file; while there are some, deleting and exclusive access fail.
  int appenders = 0;
  int versionState = 0;  // 0 none, 1 block, 2 unreadable
  std::vector<uint8_t> version;
};

struct State {
  std::map<std::u16string, Node> nodes;  // by folded key
  std::map<uintptr_t, std::u16string> handles;
  uintptr_t next = 0x100;
  std::u16string modulePath;
  void* instance = nullptr;
  std::u16string exePath;
  std::u16string appdata;
  // Counts calls that look at a path. Writing to or closing an open AppendFile and the sim helpers
  // are not counted, so an open, write and close add one.
  int accesses = 0;
  State() { Reset(); }
  // Handles keep their numbers across resets.
  void Reset();
};

using Sim = sim::Facility<State>;

// Folded key: upper-case ASCII, forward slashes as backslashes, no trailing
// backslash except after a drive ("C:\").
std::u16string Key(std::u16string_view path) {
  std::u16string k;
  k.reserve(path.size());
  for (char16_t c : path) {
    if (c == u'/') c = u'\\';
    c = PopMgr::AsciiUpper(c);
    // Runs of backslashes shrink to one, except that two at the very start are kept, as in a
    // network path. "c:/Temp//a.txt/" ends up as "C:\TEMP\A.TXT".
    if (c == u'\\' && !k.empty() && k.back() == u'\\' && k.size() > 1) continue;
    k += c;
  }
  while (k.size() > 3 && k.back() == u'\\') k.pop_back();
  if (k.size() == 2 && k[1] == u':') k += u'\\';
  return k;
}

// Expects a folded key, since it accepts only an upper-case drive letter. Roots have no node of
// their own and count as existing folders.
bool IsRoot(const std::u16string& key) {
  return key.size() == 3 && key[1] == u':' && key[2] == u'\\' &&
         ((key[0] >= u'A' && key[0] <= u'Z'));
}

// Parent key, or empty for a root or a relative name.
std::u16string ParentKey(const std::u16string& key) {
  if (IsRoot(key)) return std::u16string();
  size_t slash = key.rfind(u'\\');
  if (slash == std::u16string::npos) return std::u16string();
  // The parent of "C:\A" must keep its backslash, or IsRoot would not recognise "C:".
  if (slash == 2 && key[1] == u':') return key.substr(0, 3);
  return key.substr(0, slash);
}

bool IsFolderLocked(State& fs, const std::u16string& key) {
  if (IsRoot(key)) return true;
  auto it = fs.nodes.find(key);
  return it != fs.nodes.end() && it->second.dir;
}

bool FolderExistsLocked(State& fs, const std::u16string& key) { return IsFolderLocked(fs, key); }

// True when the key itself or a folder above it is marked; levels without a node are passed over.
// Each ParentKey is shorter than the last, so the walk ends.
bool ReadOnlyBelow(State& fs, std::u16string key) {
  while (!key.empty()) {
    auto it = fs.nodes.find(key);
    if (it != fs.nodes.end() && it->second.readOnly) return true;
    key = ParentKey(key);
  }
  return false;
}

// Creates the folder chain; false when a file is in the way or the place is
// read-only.
bool MakeFoldersLocked(State& fs, const std::u16string& key, bool honourReadOnly) {
  if (key.empty()) return false;
  if (IsRoot(key)) return true;
  auto it = fs.nodes.find(key);
  // An existing folder is a success even in a read-only place, as nothing has to be created.
  if (it != fs.nodes.end()) return it->second.dir;
  std::u16string parent = ParentKey(key);
  if (parent.empty()) return false;
  // Parents come first. A file in the way, a read-only place or a relative path stops the
  // recursion before its first insertion, so a failed call leaves no partial chain.
  if (!MakeFoldersLocked(fs, parent, honourReadOnly)) return false;
  if (honourReadOnly && ReadOnlyBelow(fs, parent)) return false;
  Node n;
  n.dir = true;
  fs.nodes[key] = n;
  return true;
}

// Null for a folder as well as for a missing path. The pointer is good only under the lock and
// until the node is erased.
Node* FileLocked(State& fs, const std::u16string& key) {
  auto it = fs.nodes.find(key);
  if (it == fs.nodes.end() || it->second.dir) return nullptr;
  return &it->second;
}

// For test setup: makes the parents regardless of read-only marks and turns a folder at this key
// into a file. Other fields of an existing node are kept.
Node& EnsureFileLocked(State& fs, const std::u16string& key) {
  MakeFoldersLocked(fs, ParentKey(key), false);
  Node& n = fs.nodes[key];
  n.dir = false;
  return n;
}

uint64_t SizeOf(const Node& n) { return n.reportedSize ? *n.reportedSize : n.data.size(); }

void State::Reset() {
  nodes.clear();
  // An AppendFile still open from before finds no entry afterwards: its writes fail and its close
  // does nothing.
  handles.clear();
  modulePath.clear();
  instance = nullptr;
  exePath = u"C:\\Program Files\\Host\\host.exe";
  appdata = u"C:\\Users\\tester\\AppData\\Roaming";
  // Passes *this directly because the constructor runs this too, while the facility is still being
  // made and Sim::With cannot be used.
  MakeFoldersLocked(*this, Key(appdata), false);
  accesses = 0;
}

// --- profile files ---------------------------------------------------------

bool EqualsFolded(std::u16string_view a, std::u16string_view b) { return Key(a) == Key(b); }

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t' || s.back() == u'\r'))
    s.remove_suffix(1);
  return s;
}

// A final line break adds no empty line, so "a\r\n\r\nb\r\n" gives "a", "" and "b", and rewriting
// a file does not make it grow.
std::vector<std::u16string> SplitLines(const std::u16string& text) {
  std::vector<std::u16string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find(u'\n', start);
    if (nl == std::u16string::npos) nl = text.size();
    std::u16string line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == u'\r') line.pop_back();
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

// Text after the bracket is ignored: "[ A ] x" names "A". The name is a view into the line and
// lasts only as long as the line stays unchanged.
bool IsSectionLine(std::u16string_view line, std::u16string_view* name) {
  line = Trim(line);
  if (line.size() < 2 || line.front() != u'[') return false;
  size_t close = line.find(u']');
  if (close == std::u16string_view::npos) return false;
  *name = Trim(line.substr(1, close - 1));
  return true;
}

bool IsKeyLine(std::u16string_view line, std::u16string_view* key, std::u16string_view* value) {
  // Split at the first '=', so a value may contain more of them: "a = b=c" gives "a" and "b=c".
  size_t eq = line.find(u'=');
  if (eq == std::u16string_view::npos) return false;
  *key = Trim(line.substr(0, eq));
  *value = Trim(line.substr(eq + 1));
  return true;
}

// RtlUnicodeStringToInteger with base 0.
uint32_t ParseProfileInt(std::u16string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) neg = s[i++] == u'-';
  uint32_t base = 10;
  // A prefix needs a character after the 0, and a plain leading zero does not mean octal: "010" is
  // 10.
  if (i + 1 < s.size() && s[i] == u'0') {
    char16_t p = s[i + 1];
    if (p == u'x' || p == u'X')
      base = 16, i += 2;
    else if (p == u'o' || p == u'O')
      base = 8, i += 2;
    else if (p == u'b' || p == u'B')
      base = 2, i += 2;
  }
  uint32_t v = 0;
  for (; i < s.size(); ++i) {
    char16_t c = s[i];
    const int digit = PopMgr::HexDigitValue(c);
    // Stops at the first character that is no digit of the base, keeping what was read: "12abc"
    // gives 12 and "0b12" gives 1.
    if (digit < 0 || static_cast<uint32_t>(digit) >= base) break;
    const uint32_t d = static_cast<uint32_t>(digit);
    // Overflow wraps modulo 2^32.
    v = v * base + d;
  }
  // Negated in unsigned arithmetic: "-0x10" gives 0xFFFFFFF0, which ProfileInt returns as -16.
  return neg ? 0u - v : v;
}

}  // namespace

void SetModuleInstance(void* instance) {
  Sim::With([&](State& fs) { fs.instance = instance; });
}

void* ModuleInstance() {
  return Sim::With([&](State& fs) { return fs.instance; });
}

std::u16string ModuleFilePath() {
  // The path stays hidden while no instance is set, even if one is stored.
  return Sim::With([&](State& fs) { return fs.instance ? fs.modulePath : std::u16string(); });
}

std::u16string ExecutableFilePath() {
  return Sim::With([&](State& fs) { return fs.exePath; });
}

std::u16string AppDataFolder() {
  return Sim::With([&](State& fs) { return fs.appdata; });
}

bool PathExists(std::u16string_view path) {
  return Sim::With([&](State& fs) {
    ++fs.accesses;
    std::u16string key = Key(path);
    return !path.empty() && (IsRoot(key) || fs.nodes.count(key) != 0);
  });
}

bool FolderExists(std::u16string_view path) {
  return Sim::With([&](State& fs) {
    ++fs.accesses;
    return !path.empty() && FolderExistsLocked(fs, Key(path));
  });
}

bool CreateFolderTree(std::u16string_view path) {
  return Sim::With([&](State& fs) {
    ++fs.accesses;
    if (path.empty()) return false;
    return MakeFoldersLocked(fs, Key(path), true);
  });
}

bool DeleteFileAt(std::u16string_view path) {
  return Sim::With([&](State& fs) {
    ++fs.accesses;
    std::u16string key = Key(path);
    Node* n = FileLocked(fs, key);
    if (!n || n->appenders > 0 || n->heldOpen) return false;  // no FILE_SHARE_DELETE
    fs.nodes.erase(key);
    return true;
  });
}

bool FileSize(std::u16string_view path, uint64_t* size) {
  return Sim::With([&](State& fs) {
    ++fs.accesses;
    Node* n = FileLocked(fs, Key(path));
    if (!n) return false;
    *size = SizeOf(*n);
    return true;
  });
}

// Models an open that shares with no one: it fails while the file is held or being appended to,
// where FileSize still answers.
bool FileSizeExclusive(std::u16string_view path, uint64_t* size) {
  return Sim::With([&](State& fs) {
    ++fs.accesses;
    Node* n = FileLocked(fs, Key(path));
    if (!n || n->heldOpen || n->appenders > 0) return false;
    *size = SizeOf(*n);
    return true;
  });
}

AppendFile AppendFile::Open(std::u16string_view path) {
  return Sim::With([&](State& fs) {
    ++fs.accesses;
    AppendFile f;
    std::u16string key = Key(path);
    std::u16string parent = ParentKey(key);
    // The parent folder must exist already; it is not created here.
    if (path.empty() || parent.empty() || !FolderExistsLocked(fs, parent)) return f;
    auto it = fs.nodes.find(key);
    if (it != fs.nodes.end() && it->second.dir) return f;
    // Below a read-only folder only the creation of a new file is refused; an existing one still
    // opens.
    if (it == fs.nodes.end() && ReadOnlyBelow(fs, parent)) return f;
    // Creates an empty node when the file is new; several handles may append to the same one.
    Node& n = fs.nodes[key];
    ++n.appenders;
    f.m_file.reset(fs.next++);
    fs.handles[f.m_file.get()] = key;
    return f;
  });
}

bool AppendFile::Write(const void* data, size_t size) {
  return Sim::With([&](State& fs) {
    auto h = fs.handles.find(m_file.get());
    if (h == fs.handles.end()) return false;
    Node* n = FileLocked(fs, h->second);
    if (!n) return false;
    n->data.append(static_cast<const char*>(data), size);
    // A reported size grows with the data: 1000 becomes 1024 after a write of 24 bytes.
    if (n->reportedSize) *n->reportedSize += size;
    return true;
  });
}

void AppendFileTraits::close(uintptr_t file) noexcept {
  Sim::With([&](State& fs) {
    auto h = fs.handles.find(file);
    if (h != fs.handles.end()) {
      // The node may no longer be a file or may be gone, so the count is lowered only if it is
      // found. Dropping the handle makes a second close harmless.
      if (Node* n = FileLocked(fs, h->second)) --n->appenders;
      fs.handles.erase(h);
    }
  });
}

int ProfileInt(std::u16string_view file, std::u16string_view section, std::u16string_view key,
               int defaultValue) {
  std::string bytes;
  const bool found = Sim::With([&](State& fs) {
    ++fs.accesses;
    Node* n = FileLocked(fs, Key(file));
    if (!n) return false;
    // Copied out so that decoding and parsing run without the file system's lock.
    bytes = n->data;
    return true;
  });
  if (!found) return defaultValue;
  std::vector<std::u16string> lines = SplitLines(MultiByteToWide(kCodePageAnsi, bytes));
  bool inSection = false;
  for (const std::u16string& line : lines) {
    std::u16string_view name, k, v;
    if (IsSectionLine(line, &name)) {
      // EqualsFolded compares through Key, so case does not matter. A later section of the same
      // name is searched as well.
      inSection = EqualsFolded(name, section);
      continue;
    }
    if (inSection && IsKeyLine(line, &k, &v) && EqualsFolded(k, key)) {
      // One matching pair of quotes is stripped; the length check keeps a lone quote from counting
      // as both ends.
      if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
      // Only an empty value falls back to the default; text without digits, such as "abc", gives
      // 0.
      if (v.empty()) return defaultValue;
      return static_cast<int>(ParseProfileInt(v));
    }
  }
  return defaultValue;
}

bool WriteProfileText(std::u16string_view file, std::u16string_view section,
                      std::u16string_view key, std::u16string_view value) {
  return Sim::With([&](State& fs) {
    ++fs.accesses;
    std::u16string fkey = Key(file);
    std::u16string parent = ParentKey(fkey);
    if (file.empty() || parent.empty() || !FolderExistsLocked(fs, parent)) return false;
    Node* n = FileLocked(fs, fkey);
    if (!n) {
      // A node that is not a file is a folder, which cannot be written as a profile.
      if (fs.nodes.count(fkey) || ReadOnlyBelow(fs, parent)) return false;
      n = &fs.nodes[fkey];
    }
    // The conversion takes the code page facility's lock inside this one, so code under that lock
    // must not call into the file system.
    std::vector<std::u16string> lines = SplitLines(MultiByteToWide(kCodePageAnsi, n->data));
    std::u16string entry = std::u16string(key) + u"=" + std::u16string(value);
    bool inSection = false;
    size_t sectionEnd = std::u16string::npos;  // insertion point of the wanted section
    bool done = false;
    for (size_t i = 0; i < lines.size() && !done; ++i) {
      std::u16string_view name, k, v;
      if (IsSectionLine(lines[i], &name)) {
        // The next header ends the search: only the first section of that name is updated.
        if (inSection) break;
        inSection = EqualsFolded(name, section);
        if (inSection) sectionEnd = i + 1;
        continue;
      }
      if (!inSection) continue;
      if (IsKeyLine(lines[i], &k, &v) && EqualsFolded(k, key)) {
        // Replaces the whole line, which also leaves k and v dangling; they are not used again.
        lines[i] = entry;
        done = true;
      } else if (!Trim(lines[i]).empty()) {
        // Moves past non-blank lines only, so a new entry lands before the blank lines that end
        // the section. For "[A]", "x=1", "", "[B]", a new key of A goes in at index 2.
        sectionEnd = i + 1;
      }
    }
    if (!done) {
      if (sectionEnd == std::u16string::npos) {
        lines.push_back(u"[" + std::u16string(section) + u"]");
        lines.push_back(entry);
      } else {
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd), entry);
      }
    }
    std::u16string text;
    for (const std::u16string& line : lines) text += line + u"\r\n";
    // The whole file is rewritten with CRLF line ends, and characters outside the ANSI page become
    // '?'.
    n->data = WideToMultiByte(kCodePageAnsi, text);
    // From here on the size is that of the real data again.
    if (n->reportedSize) n->reportedSize.reset();
    return true;
  });
}

namespace sim {

void ResetFileSystem() { Sim::Reset(); }

void SetModulePath(const std::u16string& path) {
  Sim::With([&](State& fs) {
    fs.modulePath = path;
    // Its address serves as a unique, non-null instance value; nothing is stored in it.
    static int instanceTag;
    fs.instance = path.empty() ? nullptr : &instanceTag;
  });
}

void SetExecutablePath(const std::u16string& path) {
  Sim::With([&](State& fs) { fs.exePath = path; });
}

void SetAppDataFolder(const std::u16string& path) {
  Sim::With([&](State& fs) {
    fs.appdata = path;
    // An empty path makes AppDataFolder return an empty string and creates no folder.
    if (!path.empty()) MakeFoldersLocked(fs, Key(path), false);
  });
}

void AddFolder(const std::u16string& path) {
  Sim::With([&](State& fs) { MakeFoldersLocked(fs, Key(path), false); });
}

void AddFile(const std::u16string& path, const std::string& bytes) {
  Sim::With([&](State& fs) {
    Node& n = EnsureFileLocked(fs, Key(path));
    n.data = bytes;
    n.reportedSize.reset();
  });
}

bool ReadFile(const std::u16string& path, std::string* bytes) {
  return Sim::With([&](State& fs) {
    Node* n = FileLocked(fs, Key(path));
    if (!n) return false;
    *bytes = n->data;
    return true;
  });
}

// True for files only and not counted as an access, unlike PathExists.
bool FileExists(const std::u16string& path) {
  return Sim::With([&](State& fs) { return FileLocked(fs, Key(path)) != nullptr; });
}

void SetReportedSize(const std::u16string& path, uint64_t size) {
  Sim::With([&](State& fs) { EnsureFileLocked(fs, Key(path)).reportedSize = size; });
}

// Creates the file if it is missing, even when `held` is false.
void SetHeldOpen(const std::u16string& path, bool held) {
  Sim::With([&](State& fs) { EnsureFileLocked(fs, Key(path)).heldOpen = held; });
}

void SetReadOnlyFolder(const std::u16string& path, bool readOnly) {
  Sim::With([&](State& fs) {
    std::u16string key = Key(path);
    MakeFoldersLocked(fs, key, false);
    // Looked up again because the folder may not have been made; a drive root has no node and
    // takes no mark.
    auto it = fs.nodes.find(key);
    if (it != fs.nodes.end()) it->second.readOnly = readOnly;
  });
}

void SetVersionBlock(const std::u16string& path, const std::vector<uint8_t>& block) {
  Sim::With([&](State& fs) {
    Node& n = EnsureFileLocked(fs, Key(path));
    n.version = block;
    n.versionState = 1;
  });
}

void SetVersionReadFails(const std::u16string& path, bool fails) {
  Sim::With([&](State& fs) {
    Node& n = EnsureFileLocked(fs, Key(path));
    // Lifting the failure brings back a block set earlier, or "none" if there is none.
    n.versionState = fails ? 2 : (n.version.empty() ? 0 : 1);
  });
}

int FileSystemAccessCount() {
  return Sim::With([&](State& fs) { return fs.accesses; });
}

namespace detail {
// Returns the node's versionState, with 0 also for a missing file; *block is written only when the
// result is 1.
int VersionBlockOf(const std::u16string& path, std::vector<uint8_t>* block) {
  return Sim::With([&](State& fs) {
    ++fs.accesses;
    Node* n = FileLocked(fs, Key(path));
    if (!n) return 0;
    if (n->versionState == 1) *block = n->version;
    return n->versionState;
  });
}
}  // namespace detail

}  // namespace sim
}  // namespace PopMgr::plat
