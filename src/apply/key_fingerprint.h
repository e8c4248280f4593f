// The fingerprint of an OpenSSH public key, as `ssh-keygen -l` prints it, for the lines that tell
// an operator which key gained or lost access.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ulvane::apply {

// The key's blob: the second field (fields split at spaces and tabs) of the public key text
// "<type> <base64 blob> [comment]"; empty when there is none.
std::string_view KeyBlob(std::string_view public_key);

// "SHA256:" and the unpadded standard base64 of SHA-256 over the decoded blob of `public_key`
// (KeyBlob), the text `ssh-keygen -l` prints for it. "SHA256:?" when the blob is empty or not
// strict base64 (a character outside the alphabet, a length that is not a multiple of four,
// padding anywhere but at the end, or bits set past the last byte): a key sshd would refuse as
// well. Never fails otherwise.
std::string KeyFingerprint(std::string_view public_key);

// A KeyFingerprint text held in place: a large apply lists one change per key, and a text of this
// length would otherwise take a heap block for each.
class FingerprintText {
 public:
  // "SHA256:" and 43 characters, the longest KeyFingerprint gives.
  static constexpr size_t kMaxSize = 50;

  FingerprintText() = default;
  // Implicit, as the text it holds. Bytes past kMaxSize are dropped.
  FingerprintText(std::string_view text);   // NOLINT(google-explicit-constructor)
  FingerprintText(const std::string& text)  // NOLINT(google-explicit-constructor)
      : FingerprintText(std::string_view(text)) {}
  FingerprintText(const char* text)  // NOLINT(google-explicit-constructor)
      : FingerprintText(std::string_view(text)) {}

  std::string_view view() const { return {bytes_.data(), size_}; }
  friend bool operator==(const FingerprintText& a, const FingerprintText& b) {
    return a.view() == b.view();
  }

 private:
  std::array<char, kMaxSize> bytes_{};
  uint8_t size_ = 0;
};

}  // namespace ulvane::apply
