#include "apply/key_fingerprint.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "sys/sha256.h"

namespace ulvane::apply {

namespace {

constexpr std::string_view kUnknown = "SHA256:?";

bool IsFieldSeparator(char c) {
  return c == ' ' || c == '\t';
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decoded by hand rather than with EVP_DecodeBlock: that one keeps the zero bytes padding stands
// for, skips surrounding white space and does not look at the bits past the last byte, so it
// would give a fingerprint for text that OpenSSH refuses as a key. This follows OpenSSH's reading
// instead: whole groups of four, "=" only to pad the last one, unused bits zero.
std::optional<std::vector<unsigned char>> DecodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3);
  uint32_t bits = 0;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    const int value = Base64Value(text[i]);
    if (value < 0) return std::nullopt;  // a third "=" or one inside the text counts here too
    bits = (bits << 6) | static_cast<uint32_t>(value);
    if (i % 4 == 3) {
      out.push_back(static_cast<unsigned char>(bits >> 16));
      out.push_back(static_cast<unsigned char>(bits >> 8));
      out.push_back(static_cast<unsigned char>(bits));
      bits = 0;
    }
  }
  if (padding == 2) {  // two characters left: 12 bits, one byte
    if ((bits & 0x0F) != 0) return std::nullopt;
    out.push_back(static_cast<unsigned char>(bits >> 4));
  } else if (padding == 1) {  // three characters left: 18 bits, two bytes
    if ((bits & 0x03) != 0) return std::nullopt;
    out.push_back(static_cast<unsigned char>(bits >> 10));
    out.push_back(static_cast<unsigned char>(bits >> 2));
  }
  return out;
}

}  // namespace

std::string_view KeyBlob(std::string_view public_key) {
  size_t at = 0;
  while (at < public_key.size() && IsFieldSeparator(public_key[at])) ++at;
  while (at < public_key.size() && !IsFieldSeparator(public_key[at])) ++at;  // the type
  while (at < public_key.size() && IsFieldSeparator(public_key[at])) ++at;
  size_t end = at;
  while (end < public_key.size() && !IsFieldSeparator(public_key[end])) ++end;
  return public_key.substr(at, end - at);
}

std::string KeyFingerprint(std::string_view public_key) {
  const auto blob = DecodeBase64(KeyBlob(public_key));
  if (!blob) return std::string(kUnknown);
  const auto digest = sys::Sha256({reinterpret_cast<const char*>(blob->data()), blob->size()});
  if (!digest) return std::string(kUnknown);
  // EVP_EncodeBlock writes 4 characters per 3 bytes, padding included, and a NUL.
  unsigned char encoded[(sys::Sha256Digest().size() + 2) / 3 * 4 + 1];
  const int written = EVP_EncodeBlock(encoded, digest->data(), static_cast<int>(digest->size()));
  std::string text = "SHA256:";
  text.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(written));
  while (text.ends_with('=')) text.pop_back();
  return text;
}

FingerprintText::FingerprintText(std::string_view text) {
  size_ = static_cast<uint8_t>(std::min(text.size(), kMaxSize));
  std::copy_n(text.data(), size_, bytes_.data());
}

}  // namespace ulvane::apply
