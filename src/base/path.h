#pragma once

#include <string>
#include <string_view>

namespace ulvane::base {

// Lexical path cleaning, never looking at the disk: runs of slashes become one, "." elements go,
// ".." goes with the element before it (and right after the leading slash of an absolute path),
// leading ".." of a relative path stay, no trailing slash unless the result is "/", and an empty
// result is ".".
std::string CleanPath(std::string_view path);

// Whether text holds a NUL byte. The kernel reads a path only up to its first NUL, so such text
// would name another file than it says: "victim\0-not-really" is "victim" to every system call.
inline bool ContainsNul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// The folder inside the repository root that destroyed repositories wait in when destroying is
// delayed. It is no repository: never scanned as one, never destroyed as one.
inline constexpr std::string_view kTrashDirectory = ".ulvane-trash";

}  // namespace ulvane::base
