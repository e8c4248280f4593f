/*
 * Computes a SHA-256 digest in one libcrypto call, checking both its status and that exactly 32
 * bytes were written.
 */
#include "sys/sha256.h"

#include <openssl/evp.h>

namespace ulvane::sys {

base::Result<Sha256Digest> Sha256(std::string_view data) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    return base::Fail(base::Error("sha-256 digest failed"));
  }
  return digest;
}

}  // namespace ulvane::sys
