// Windows path helpers over UTF-16 text, in the manner of the shell's path
// functions (PathRemoveFileSpecW, PathAppendW, PathFindFileNameW,
// PathFindExtensionW).
#pragma once

#include <string>
#include <string_view>

namespace PopMgr {

// Removes the last component: C:\a\b -> C:\a, C:\a -> C:\, C:\ stays.
// Returns false when nothing could be removed.
bool RemoveLastComponent(std::u16string* path);
// Joins with one backslash between; an empty `name` leaves `dir` as it is.
std::u16string JoinPath(std::u16string_view dir, std::u16string_view name);
// The last component (after the last backslash).
std::u16string_view FileNamePart(std::u16string_view path);
// `name` with its extension (from the last '.' that no space or backslash
// follows) replaced by `suffix`; appended when there is no extension.
std::u16string ReplaceExtension(std::u16string_view name, std::u16string_view suffix);

}  // namespace PopMgr
