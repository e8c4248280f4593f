// HTTP POST over libcurl, with the agent's transport rules where libcurl's defaults differ:
// proxy choice from the environment, a redirect loop of our own, the trust-store variables,
// header validation, a cap on the body kept, and cancellation through a Context.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace ulvane::sys {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpPostRequest {
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  base::Duration timeout{};  // bounds the whole exchange, redirects and body included
  size_t max_body = 0;       // bytes of decoded body kept; reading stops silently there
};

struct HttpResponse {
  int status = 0;
  std::string body;  // decoded (gunzipped) bytes, at most max_body of them
};

// Attached to an error that happened after the answer's headers had arrived, while its body was
// being read.
class HttpBodyError : public base::ErrorDetail {};

// Checks that `url` can be sent to: an http or https URL that parses (host, port, no control
// characters). The error reads like `parse "URL": reason`.
base::Status ValidateHttpUrl(std::string_view url);

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange. Failures before an answer arrived read `Post "URL": reason` (a password in the
  // URL shown as "***"); failures while reading the body carry HttpBodyError; a cancelled `ctx`
  // gives an error whose chain holds base::CancelledDetail. Idle connections are kept for the
  // next call.
  base::Result<HttpResponse> Post(const base::Context& ctx, const HttpPostRequest& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ulvane::sys
