#include "base/log_text.h"

#include <algorithm>

#include "base/quote.h"

namespace ulvane::base {

std::string LogText(std::string_view text) {
  // Every input byte yields at least one escaped byte and a character is at most four bytes, so
  // this prefix decides everything that is kept, without escaping megabytes only to drop them.
  constexpr size_t kDeciding = kMaxLogTextBytes + 4;
  std::string escaped = EscapeControls(text.substr(0, std::min(text.size(), kDeciding)));
  if (escaped.size() <= kMaxLogTextBytes && text.size() <= kDeciding) return escaped;
  // The escaped text is valid UTF-8: back off continuation bytes to the start of a character.
  size_t cut = kMaxLogTextBytes;
  while (cut > 0 && (static_cast<unsigned char>(escaped[cut]) & 0xC0) == 0x80) --cut;
  escaped.resize(cut);
  escaped += "\u2026";
  return escaped;
}

std::string RedactUrlPassword(std::string_view url) {
  std::string text(url);
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string::npos) return text;
  const size_t start = scheme_end + 3;
  const size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const std::string_view authority = std::string_view(text).substr(start, end - start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return text;
  const size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return text;
  return text.replace(start + colon + 1, at - colon - 1, "***");
}

}  // namespace ulvane::base
