/*
 * Wraps libcurl's URL parser to check http and https URLs and to hide passwords in messages.
 * UrlHandle frees each CURLU handle, and UrlPart copies one part into a std::string and frees
 * libcurl's copy. ParseHttpUrl rejects control bytes, parses, then checks the scheme and host and
 * reads the port with its default. RedactedUrl sets the password to "***" and reads the rebuilt
 * URL back, falling back to base::RedactUrlPassword for text holding a NUL or text that does not
 * parse.
 */
#include "sys/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/log_text.h"
#include "base/quote.h"

namespace ulvane::sys {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Any error code, an absent part included, gives nullopt.
std::optional<std::string> UrlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string LowerFirst(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  // A capital is lowered only where the next byte is not one: "SSL certificate problem: Unable"
  // keeps "SSL" and gives "unable".
  const auto upper = [&](size_t i) {
    return i < text.size() && std::isupper(static_cast<unsigned char>(text[i]));
  };
  for (size_t start = 0; start != std::string::npos;) {
    if (upper(start) && !upper(start + 1)) {
      text[start] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[start])));
    }
    start = text.find(": ", start);
    // Skipping past ": " makes the next check fall on the first byte of the appended sentence; at
    // the end of the text upper() is false.
    if (start != std::string::npos) start += 2;
  }
  return text;
}

base::Result<UrlParts> ParseHttpUrl(std::string_view url) {
  if (url.empty()) return base::Fail(base::Error("empty url"));
  // libcurl rejects the other control bytes itself, but one rule for all of them gives one clear
  // message.
  if (std::any_of(url.begin(), url.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
      })) {
    return base::Fail(base::Error("invalid control character in URL"));
  }
  UrlHandle handle(curl_url());
  if (!handle) return base::Fail(base::Error("out of memory"));
  // curl_url_set needs NUL-terminated text.
  const std::string text(url);
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return base::Fail(base::Error(LowerFirst(curl_url_strerror(rc))));
  }
  UrlParts parts;
  // A URL without a scheme yields "", which fails as an unsupported scheme.
  parts.scheme = ToLowerAscii(UrlPart(handle.get(), CURLUPART_SCHEME).value_or(""));
  if (parts.scheme != "http" && parts.scheme != "https") {
    return base::Fail(
        base::Error(fmt::format("unsupported protocol scheme {}", base::Quote(parts.scheme))));
  }
  std::string host = ToLowerAscii(UrlPart(handle.get(), CURLUPART_HOST).value_or(""));
  if (host.empty()) return base::Fail(base::Error("no host in URL"));
  if (host.front() == '[') {
    // "[::1]" becomes "::1": the text between the bracket and the first '%' or ']'.
    host = host.substr(1, host.find_first_of("%]") - 1);
  }
  parts.host = std::move(host);
  // CURLU_DEFAULT_PORT gives the scheme's port, such as "443" for https, when the URL names none.
  parts.port = UrlPart(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  return parts;
}

std::string RedactedUrl(std::string_view url) {
  const std::string text(url);
  // libcurl would read only up to the NUL.
  if (text.find('\0') != std::string::npos) return base::RedactUrlPassword(text);
  UrlHandle handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return base::RedactUrlPassword(text);
  }
  if (!UrlPart(handle.get(), CURLUPART_PASSWORD)) return text;
  if (curl_url_set(handle.get(), CURLUPART_PASSWORD, "***", 0) != CURLUE_OK) return text;
  // libcurl rebuilds the URL, so the result may be spelled differently from the input.
  return UrlPart(handle.get(), CURLUPART_URL).value_or(text);
}

}  // namespace ulvane::sys
