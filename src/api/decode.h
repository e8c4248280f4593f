// Reading the server's answers. Exactly one JSON value with only white space around it; keys
// matched exactly or, failing that, without regard to case (ASCII, plus U+017F for s and U+212A
// for k); unknown keys skipped after a full syntax check; members applied in document order, so a
// later duplicate replaces an earlier one; null resets a field to its zero state; a value of the
// wrong kind fails the decoding; invalid UTF-8 and unpaired surrogate escapes become U+FFFD.
// Nothing recurses with the nesting of the input: an answer of any depth is an error or skipped.
#pragma once

#include <string_view>

#include "api/types.h"
#include "base/error.h"

namespace ulvane::api {

// Decodes a 200 answer. The literal null gives an empty response. When `held_desired` is given
// (the desired_digest of a state the caller keeps) and the answer's desired state has exactly
// those bytes, it is checked for syntax but not decoded: `desired` stays empty and
// `desired_is_held` is set, sparing a second copy of a large state.
[[nodiscard]] base::Result<SyncResponse> DecodeSyncResponse(
    std::string_view body, const sys::Sha256Digest* held_desired = nullptr);

// Decodes an error body into `out` (its members `error`, `message` and `context` into `code`,
// `message` and `context`; `status` is not touched). On a syntax error `out` is left as it was;
// when the only faults are values of the wrong kind, every other member has been applied and the
// first fault is returned.
[[nodiscard]] base::Status DecodeApiError(std::string_view body, ApiError& out);

}  // namespace ulvane::api
