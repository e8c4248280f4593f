#include "api/client.h"

#include <utility>

#include "api/decode.h"
#include "api/encode.h"
#include "base/quote.h"

namespace ulvane::api {

Client::Client(std::string base_url, std::string token, base::Duration timeout)
    : base_url_(std::move(base_url)), token_(std::move(token)), timeout_(timeout) {}

std::unique_ptr<Client> NewClient(std::string base_url, std::string token, base::Duration timeout) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  return std::make_unique<Client>(std::move(base_url), std::move(token), timeout);
}

base::Result<SyncResponse> Client::Sync(const base::Context& ctx, const SyncRequest& request) {
  auto body = EncodeSyncRequest(request);
  if (!body) return base::Fail(body.error().Wrap("encode sync request"));

  sys::HttpPostRequest post;
  post.url = base_url_ + "/api/backup/sync";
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
  if (response->status != 200) return base::Fail(ParseError(response->status, response->body));
  auto decoded = DecodeSyncResponse(response->body);
  if (!decoded) return base::Fail(decoded.error().Wrap("decode sync response"));
  return decoded;
}

base::Error ParseError(int status, std::string_view body) {
  auto detail = std::make_shared<ApiError>();
  detail->status = status;
  const auto decoded = DecodeApiError(body, *detail);
  if (!decoded || detail->code.empty()) {
    detail->code.clear();
    detail->message = std::string(base::TrimUnicodeSpace(body));
  }
  std::string message = detail->Error();
  return base::Error(std::move(message), std::move(detail));
}

}  // namespace ulvane::api
