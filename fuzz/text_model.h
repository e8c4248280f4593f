// Small text rules written apart from the agent's own, for the fuzzers to compare against: a
// fault shared by the code and its check would otherwise go unseen.
#pragma once

#include <cstddef>
#include <string_view>

namespace ulvane::fuzz {

// The UTF-8 encodings of the Unicode White_Space characters.
inline constexpr std::string_view kUnicodeSpaces[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80",
};

// The length of the white space character `text` starts with (`at_end` false) or ends with
// (`at_end` true), matched byte for byte; 0 for none. A lead byte never continues another
// character, so a match at either end is a whole character there.
inline size_t SpaceLength(std::string_view text, bool at_end) {
  if (text.empty()) return 0;
  const auto edge = static_cast<unsigned char>(at_end ? text.back() : text.front());
  // Every space is ASCII, or ends in a continuation byte and starts with 0xC2, 0xE1, 0xE2, 0xE3.
  if (edge < 0x80) return (edge >= '\t' && edge <= '\r') || edge == ' ' ? 1 : 0;
  if (at_end ? edge > 0xBF : (edge != 0xC2 && (edge < 0xE1 || edge > 0xE3))) return 0;
  for (std::string_view space : kUnicodeSpaces) {
    if (space.size() > 1 && (at_end ? text.ends_with(space) : text.starts_with(space))) {
      return space.size();
    }
  }
  return 0;
}

// `text` without leading and trailing Unicode white space.
inline std::string_view TrimSpaces(std::string_view text) {
  while (const size_t n = SpaceLength(text, false)) text.remove_prefix(n);
  while (const size_t n = SpaceLength(text, true)) text.remove_suffix(n);
  return text;
}

}  // namespace ulvane::fuzz
