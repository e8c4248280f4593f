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

// The URL, the headers and the transport's environment are settled when the client is made (the
// agent reads its configuration once); an exchange only encodes its body.
class Client {
 public:
  // Use NewClient.
  Client(std::string base_url, std::string token, base::Duration timeout);

  // One exchange, bounded by the time-out and aborted by `ctx`. Errors: "encode sync request: ",
  // "build sync request: ", "post sync: ", "read sync response: " or "decode sync response: "
  // wrapped around the cause; for any status but 200 the error made by ParseError, unwrapped.
  // `held_desired` goes to DecodeSyncResponse.
  [[nodiscard]] base::Result<SyncResponse> Sync(const base::Context& ctx,
                                                const SyncRequest& request,
                                                const sys::Sha256Digest* held_desired = nullptr);

  // Bytes of request body sent and of answer received by the last Sync, also a failed one.
  size_t LastExchangeBytes() const { return exchange_bytes_; }

 private:
  // The request every exchange sends, but for its body.
  sys::HttpPostRequest post_;
  // Why post_.url cannot be sent to, when it cannot.
  base::Status url_valid_;
  size_t exchange_bytes_ = 0;
  sys::HttpClient http_;
};

// `base_url` loses every trailing "/"; the token is kept as given.
std::unique_ptr<Client> NewClient(std::string base_url, std::string token, base::Duration timeout);

// The error of an answer whose status is not 200: message ApiError::Error(), detail the
// ApiError. Code and Message come from a JSON error body with a non-empty string `error`;
// otherwise Code is empty and Message is the whole body trimmed of Unicode white space.
base::Error ParseError(int status, std::string_view body);

}  // namespace ulvane::api
