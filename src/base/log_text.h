// Making text from outside the agent (error messages with server answers and paths, the
// operator's server URL) fit for one log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ulvane::base {

// The most bytes of escaped text a log line shows of one piece of outside text.
inline constexpr size_t kMaxLogTextBytes = 1024;

// `text` with its non-printable characters and invalid UTF-8 bytes escaped (EscapeControls), so
// it can neither end the line nor reach a terminal as a control sequence; cut to at most
// kMaxLogTextBytes bytes on a character boundary and then followed by "…", so a huge message
// does not make a huge line.
std::string LogText(std::string_view text);

// `url` with the password of its user information replaced by "***"
// ("http://admin:***@host/path"); as given when it holds none. Purely lexical: the authority is
// what follows "://" up to the first '/', '?' or '#', the user information what precedes its
// last '@', and the password what follows the first ':' in that.
std::string RedactUrlPassword(std::string_view url);

}  // namespace ulvane::base
