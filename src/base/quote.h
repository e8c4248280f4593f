#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ulvane::base {

// Quotes text the way messages show names: double quotes around it; backslash escapes for the
// quote, the backslash and control characters (\a \b \f \n \r \t \v, others as \xNN); \xNN for
// each byte that is not valid UTF-8; \uNNNN (or \UNNNNNNNN) for other non-printable characters
// (formats, separators other than the plain space, private use, noncharacters); printable
// non-ASCII characters unchanged.
std::string Quote(std::string_view text);

// The escapes of Quote for everything that is not printable (controls, invalid UTF-8 bytes, the
// other characters listed there), without the surrounding quotes and leaving '"' and '\\' as
// they are: for text that already holds quoted names, whose escapes must read the same.
std::string EscapeControls(std::string_view text);

// Decodes one UTF-8 character at the start of `text`. Returns the code point and its length in
// bytes, or {-1, 1} for a byte that does not start a valid, shortest-form sequence (surrogates
// and values above U+10FFFF are invalid too). `text` must not be empty.
struct Utf8Char {
  int32_t code_point;
  int length;
};
Utf8Char DecodeUtf8(std::string_view text);

// Appends the UTF-8 encoding of `code_point` (must be a valid scalar value).
void AppendUtf8(std::string& out, char32_t code_point);

// Unicode White_Space.
bool IsUnicodeSpace(char32_t code_point);

// Removes leading and trailing Unicode white space. Invalid UTF-8 bytes are never white space.
std::string_view TrimUnicodeSpace(std::string_view text);

}  // namespace ulvane::base
