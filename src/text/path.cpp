#include "text/path.h"

namespace PopMgr {

bool RemoveLastComponent(std::u16string* path) {
  std::u16string& p = *path;
  size_t slash = p.rfind(u'\\');
  if (slash == std::u16string::npos) {
    // "C:" or a bare name: a drive stays, a name goes.
    if (p.size() == 2 && p[1] == u':') return false;
    bool changed = !p.empty();
    p.clear();
    return changed;
  }
  if (slash + 1 == p.size()) {
    // "C:\" and "\" are roots; any other trailing backslash is dropped.
    if ((slash == 2 && p[1] == u':') || slash == 0) return false;
    p.erase(slash);
    return true;
  }
  if (slash == 2 && p[1] == u':') {
    p.erase(3);  // a name just below the drive root leaves the root
    return true;
  }
  if (slash == 0) {
    p.erase(1);  // \name -> "\"
    return true;
  }
  p.erase(slash);
  return true;
}

std::u16string JoinPath(std::u16string_view dir, std::u16string_view name) {
  std::u16string out(dir);
  if (name.empty()) return out;
  while (!name.empty() && name.front() == u'\\') name.remove_prefix(1);
  if (!out.empty() && out.back() != u'\\') out += u'\\';
  out += name;
  return out;
}

std::u16string_view FileNamePart(std::u16string_view path) {
  size_t slash = path.rfind(u'\\');
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

std::u16string ReplaceExtension(std::u16string_view name, std::u16string_view suffix) {
  size_t dot = std::u16string_view::npos;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == u'\\' || name[i] == u' ')
      dot = std::u16string_view::npos;
    else if (name[i] == u'.')
      dot = i;
  }
  std::u16string out(name.substr(0, dot == std::u16string_view::npos ? name.size() : dot));
  out += suffix;
  return out;
}

}  // namespace PopMgr
