// The sync client: one POST of a SyncRequest to <base URL>/api/backup/sync per call.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api/types.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "sys/http.h"

namespace ulvane::api {

// Answers longer than this are cut silently; a cut 200 answer then fails to decode.
inline constexpr size_t kMaxResponseBody = 8 * 1024 * 1024;

class Client {
 public:
  // Use NewClient.
  Client(std::string base_url, std::string token, base::Duration timeout);

  // One exchange, bounded by the time-out and aborted by `ctx`. Errors: "encode sync request: ",
  // "build sync request: ", "post sync: ", "read sync response: " or "decode sync response: "
  // wrapped around the cause; for any status but 200 the error made by ParseError, unwrapped.
  [[nodiscard]] base::Result<SyncResponse> Sync(const base::Context& ctx,
                                                const SyncRequest& request);

 private:
  const std::string base_url_;
  const std::string token_;
  const base::Duration timeout_;
  sys::HttpClient http_;
};

// `base_url` loses every trailing "/"; the token is kept as given.
std::unique_ptr<Client> NewClient(std::string base_url, std::string token, base::Duration timeout);

// The error of an answer whose status is not 200: message ApiError::Error(), detail the
// ApiError. `code` and `message` come from a JSON error body with a non-empty string `error`;
// otherwise `code` is empty and `message` is the whole body trimmed of Unicode white space.
base::Error ParseError(int status, std::string_view body);

}  // namespace ulvane::api
