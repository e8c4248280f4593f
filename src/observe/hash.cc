/*
 * Encodes the state through the request encoder without capacity, hashes those bytes with SHA-256
 * and spells the digest as "sha256:" followed by two lowercase hexadecimal digits per byte, high
 * nibble first.
 */
#include "observe/hash.h"

#include "api/encode.h"
#include "sys/sha256.h"

namespace ulvane::observe {

base::Result<std::string> Hash(const api::ObservedState& state) {
  auto encoded = api::EncodeObservedState(state, /*with_capacity=*/false);
  if (!encoded) return base::Fail(encoded.error().Wrap("encode observed state"));

  const auto digest = sys::Sha256(*encoded);
  if (!digest) return base::Fail(digest.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "sha256:";
  text.reserve(text.size() + 2 * digest->size());
  for (const unsigned char byte : *digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0x0F];
  }
  return text;
}

}  // namespace ulvane::observe
