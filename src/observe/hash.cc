#include "observe/hash.h"

#include <openssl/evp.h>

#include "api/encode.h"

namespace ulvane::observe {

base::Result<std::string> Hash(const api::ObservedState& state) {
  auto encoded = api::EncodeObservedState(state, /*with_capacity=*/false);
  if (!encoded) return base::Fail(encoded.error().Wrap("encode observed state"));

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(encoded->data(), encoded->size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return base::Fail(base::Error("sha-256 digest failed"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "sha256:";
  text.reserve(text.size() + 2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0F];
  }
  return text;
}

}  // namespace ulvane::observe
