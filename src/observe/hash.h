// The digest of an observed state that travels with every sync request, so that the full state
// crosses the wire only when the server asks for it.
#pragma once

#include <string>

#include "api/types.h"
#include "base/error.h"

namespace ulvane::observe {

// "sha256:" and the 64 lowercase hexadecimal digits of SHA-256 over the state exactly as the
// request body would encode it, less the file system's total and free bytes: capacity moves all
// the time and must not make the server ask for a report. The state is only read. Fails only
// when the state cannot be encoded (a time outside the years 0 to 9999): "encode observed state:
// <cause>".
[[nodiscard]] base::Result<std::string> Hash(const api::ObservedState& state);

}  // namespace ulvane::observe
