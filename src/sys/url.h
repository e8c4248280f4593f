// Parsing of the http and https URLs the agent sends to, and their form for messages.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ulvane::sys {

struct UrlParts {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // lower case, without the brackets or zone of an IPv6 literal
  std::string port;    // decimal, the scheme's default when the URL names none
};

// Parses an http or https URL with libcurl's parser. Fails on an empty URL, any control byte
// (below 0x20, 0x7f, NUL included: libcurl would stop reading at a NUL), another scheme, a
// missing host or a port outside 0..65535. The error is the bare reason, without the URL.
[[nodiscard]] base::Result<UrlParts> ParseHttpUrl(std::string_view url);

// The URL as it may appear in a message: a password replaced by "***", also in a URL that does
// not parse. A URL without a password is returned as given.
std::string RedactedUrl(std::string_view url);

// ASCII letters lowered, every other byte kept: scheme and host names compare this way.
std::string ToLowerAscii(std::string_view text);

// libcurl's texts start with a capital ("Failed to connect ..."), and so does a sentence it
// appends after ": "; messages here are lower case. An acronym ("SSL certificate problem") stays
// as it is, and trailing line ends and spaces go.
std::string LowerFirst(std::string text);

}  // namespace ulvane::sys
