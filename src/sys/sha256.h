// SHA-256 through libcrypto.
#pragma once

#include <array>
#include <string_view>

#include "base/error.h"

namespace ulvane::sys {

using Sha256Digest = std::array<unsigned char, 32>;

// The SHA-256 digest of `data`. Fails only when libcrypto cannot compute it: "sha-256 digest
// failed".
[[nodiscard]] base::Result<Sha256Digest> Sha256(std::string_view data);

}  // namespace ulvane::sys
