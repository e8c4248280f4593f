#include "api/client.h"

#include <utility>

#include "api/decode.h"
#include "api/encode.h"
#include "base/quote.h"

namespace ulvane::api {

namespace {

sys::HttpClientOptions TransportOptions() {
  sys::HttpClientOptions options;
  options.environment = sys::HttpEnvironmentFromProcess();
  return options;
}

}  // namespace

Client::Client(std::string baseURL, std::string token, base::Duration timeout)
    : http_(TransportOptions()) {
  post_.url = std::move(baseURL) + "/api/backup/sync";
  urlValid_ = sys::ValidateHttpUrl(post_.url);
  post_.headers = {{"Content-Type", "application/json"},
                   {"Authorization", "Bearer " + std::move(token)}};
  post_.timeout = timeout;
  post_.max_body = kMaxResponseBody;
}

std::unique_ptr<Client> NewClient(std::string baseURL, std::string token, base::Duration timeout) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  return std::make_unique<Client>(std::move(baseURL), std::move(token), timeout);
}

base::Result<SyncResponse> Client::Sync(const base::Context& ctx, const SyncRequest& request) {
  exchangeBytes_ = 0;
  auto body = EncodeSyncRequest(request);
  if (!body) return base::Fail(body.error().Wrap("encode sync request"));

  if (!urlValid_) return base::Fail(urlValid_.error().Wrap("build sync request"));
  post_.body = std::move(*body);
  exchangeBytes_ = post_.body.size();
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
  exchangeBytes_ += response->body.size();
  if (response->status != 200) return base::Fail(parseError(response->status, response->body));
  auto decoded = DecodeSyncResponse(response->body);
  if (!decoded) return base::Fail(decoded.error().Wrap("decode sync response"));
  return decoded;
}

base::Error parseError(int status, std::string_view body) {
  auto detail = std::make_shared<APIError>();
  detail->Status = status;
  const auto decoded = DecodeAPIError(body, *detail);
  if (!decoded || detail->Code.empty()) {
    detail->Code.clear();
    detail->Message = std::string(base::TrimUnicodeSpace(body));
  }
  std::string message = detail->Error();
  return base::Error(std::move(message), std::move(detail));
}

}  // namespace ulvane::api
