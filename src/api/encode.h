// The request body and the observed-state digest share this encoder, so its output is fixed
// byte for byte: compact, keys in field order, the omission rules of each field, and a fixed set
// of string escapes (see AppendJsonString).
#pragma once

#include <string>
#include <string_view>

#include "api/types.h"
#include "base/error.h"
#include "base/time.h"

namespace ulvane::api {

// The body of a sync request. Fails only for a point in time whose year lies outside 0 to 9999
// (or whose nanoseconds are outside 0 to 999,999,999); the message names the member.
[[nodiscard]] base::Result<std::string> EncodeSyncRequest(const SyncRequest& request);

// The `observed` member as it would appear in a request. With with_capacity false the
// `total_bytes` and `free_bytes` members of `filesystem` are left out; the state itself is only
// read, never copied.
[[nodiscard]] base::Result<std::string> EncodeObservedState(const ObservedState& state,
                                                            bool with_capacity);

// Whether `t` can be written in a request: a year from 0 to 9999 and nanoseconds from 0 to
// 999,999,999. Any other time makes the encoding functions above fail.
bool EncodableTime(const base::Timestamp& t);

// Appends `text` as a JSON string: \" \\ \b \f \n \r \t, other bytes below 0x20 as \u00xx
// (lowercase), < > & as \u003c \u003e \u0026, U+2028 and U+2029 escaped, each byte that is not
// part of valid UTF-8 as \ufffd, everything else (DEL included) as its own bytes.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace ulvane::api
