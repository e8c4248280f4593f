/*
 * Sends one sync request per call over an HTTP client whose URL, headers, body limit and time-out
 * are fixed when the client is built, and turns the answer into a SyncResponse or an error. Sync
 * encodes the request, checks the URL, posts the request, then checks the status and decodes the
 * body. Answers with any status but 200 go through ParseError, which reads a JSON error body or
 * falls back to the trimmed raw text.
 */
#include "api/client.h"

#include <utility>

#include "api/decode.h"
#include "api/encode.h"
#include "base/quote.h"

namespace ulvane::api {

namespace {

// Reads the transport's environment settings from the process once, when the client is built.
sys::HttpClientOptions TransportOptions() {
  sys::HttpClientOptions options;
  options.environment = sys::HttpEnvironmentFromProcess();
  return options;
}

}  // namespace

Client::Client(std::string base_url, std::string token, base::Duration timeout)
    : http_(TransportOptions()) {
  post_.url = std::move(base_url) + "/api/backup/sync";
  // A bad URL does not fail construction: the result is kept, and each Sync reports it.
  url_valid_ = sys::ValidateHttpUrl(post_.url);
  post_.headers = {{"Content-Type", "application/json"},
                   {"Authorization", "Bearer " + std::move(token)}};
  post_.timeout = timeout;
  post_.max_body = kMaxResponseBody;
}

std::unique_ptr<Client> NewClient(std::string base_url, std::string token, base::Duration timeout) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  return std::make_unique<Client>(std::move(base_url), std::move(token), timeout);
}

base::Result<SyncResponse> Client::Sync(const base::Context& ctx, const SyncRequest& request,
                                        const sys::Sha256Digest* held_desired) {
  // Reset first, so a call that fails before sending reports 0 bytes rather than the previous
  // exchange's count.
  exchange_bytes_ = 0;
  auto body = EncodeSyncRequest(request);
  if (!body) return base::Fail(body.error().Wrap("encode sync request"));

  // Checked after encoding, so an encoding failure takes precedence over a bad URL.
  if (!url_valid_) return base::Fail(url_valid_.error().Wrap("build sync request"));
  post_.body = std::move(*body);
  exchange_bytes_ = post_.body.size();
  auto response = http_.Post(ctx, post_);
  // The request body is not needed past the exchange; a full report can be large.
  post_.body = std::string();
  if (!response) {
    // The transport marks failures that came after the answer's headers.
    if (response.error().As<sys::HttpBodyError>() != nullptr) {
      return base::Fail(response.error().Wrap("read sync response"));
    }
    return base::Fail(response.error().Wrap("post sync"));
  }
  // The answer's body is counted even when the status is not 200.
  exchange_bytes_ += response->body.size();
  if (response->status != 200) return base::Fail(ParseError(response->status, response->body));
  auto decoded = DecodeSyncResponse(response->body, held_desired);
  if (!decoded) return base::Fail(decoded.error().Wrap("decode sync response"));
  return decoded;
}

base::Error ParseError(int status, std::string_view body) {
  auto detail = std::make_shared<ApiError>();
  detail->status = status;
  const auto decoded = DecodeApiError(body, *detail);
  // A body that is not JSON, or an error object without a code, falls back to the trimmed text;
  // for example, a plain-text error page becomes the message.
  if (!decoded || detail->code.empty()) {
    detail->code.clear();
    detail->message = std::string(base::TrimUnicodeSpace(body));
  }
  std::string message = detail->Error();
  return base::Error(std::move(message), std::move(detail));
}

}  // namespace ulvane::api
