#pragma once

#include <string>
#include <string_view>

namespace ulvane::base {

// Lexical path cleaning, never looking at the disk: runs of slashes become one, "." elements go,
// ".." goes with the element before it (and right after the leading slash of an absolute path),
// leading ".." of a relative path stay, no trailing slash unless the result is "/", and an empty
// result is ".".
std::string CleanPath(std::string_view path);

}  // namespace ulvane::base
