#include "api/client.h"

#include <utility>

#include "api/decode.h"
#include "api/encode.h"
#include "base/quote.h"

namespace ulvane::api {

Client::Client(std::string baseURL, std::string token, base::Duration timeout)
    : baseURL_(std::move(baseURL)), token_(std::move(token)), timeout_(timeout) {}

std::unique_ptr<Client> NewClient(std::string baseURL, std::string token, base::Duration timeout) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.pop_back();
  return std::make_unique<Client>(std::move(baseURL), std::move(token), timeout);
}

base::Result<SyncResponse> Client::Sync(const base::Context& ctx, const SyncRequest& request) {
  auto body = EncodeSyncRequest(request);
  if (!body) return base::Fail(body.error().Wrap("encode sync request"));

  sys::HttpPostRequest post;
  post.url = baseURL_ + "/api/backup/sync";
  if (auto valid = sys::ValidateHttpUrl(post.url); !valid) {
    return base::Fail(valid.error().Wrap("build sync request"));
  }
  post.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_}};
  post.body = std::move(*body);
  post.timeout = timeout_;
  post.max_body = kMaxResponseBody;

  auto response = http_.Post(ctx, post);
  if (!response) {
    // The transport marks failures that came after the answer's headers.
    if (response.error().As<sys::HttpBodyError>() != nullptr) {
      return base::Fail(response.error().Wrap("read sync response"));
    }
    return base::Fail(response.error().Wrap("post sync"));
  }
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
