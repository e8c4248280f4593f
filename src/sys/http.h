// HTTP POST over libcurl, with the agent's transport rules where libcurl's defaults differ:
// proxy choice from the environment, a redirect loop of our own, the trust-store variables,
// header validation, a cap on the body kept, and cancellation through a Context.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "sys/proxy.h"

namespace ulvane::sys {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpPostRequest {
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  // Bounds the whole exchange, redirects and body included; 0: none. A value reaching past the
  // end of the clock (Duration::max(), say) is no practical bound either.
  base::Duration timeout{};
  size_t max_body = 0;  // bytes of decoded body kept; reading stops silently there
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
[[nodiscard]] base::Status ValidateHttpUrl(std::string_view url);

// What the transport takes from the environment: the proxy variables (HTTPS_PROXY, HTTP_PROXY,
// NO_PROXY and their lower-case forms) and the trust store (SSL_CERT_FILE, SSL_CERT_DIR; empty:
// the system's default).
struct HttpEnvironment {
  ProxySettings proxy;
  std::string ca_file;
  std::string ca_dir;
  friend bool operator==(const HttpEnvironment&, const HttpEnvironment&) = default;
};

// The variables as the process environment holds them now.
HttpEnvironment HttpEnvironmentFromProcess();

// Limits of the transport. The agent keeps the defaults; tests shorten them.
struct HttpClientOptions {
  // Connecting, name lookup and TLS included (libcurl has one bound for all of it).
  base::Duration connect_timeout = std::chrono::seconds(30);
  base::Duration tls_handshake_timeout = std::chrono::seconds(10);
  std::chrono::seconds idle_connection_timeout{90};  // a pooled connection idle longer is dropped
  // Fixed name-to-address entries in libcurl's "host:port:address" form, for tests that need a name
  // which is neither localhost nor a loopback address and still reaches a local server.
  std::vector<std::string> resolve;
  // Fixed for the life of the client, so that an exchange reads no variable; without it the
  // environment is read at each exchange.
  std::optional<HttpEnvironment> environment;
};

// Keeps one configured libcurl handle, and so its pool of connections, for its whole life: an
// exchange sets only what belongs to its requests (URL, method and body, headers, proxy, time
// limits), and the parsed URL and proxy decision of the last first request are kept for the next
// exchange to the same URL. Not thread-safe: one exchange at a time. Unless the options fix them,
// the proxy and trust-store variables of the environment are read at each exchange, for every
// request of it, so they must not change while another thread calls Post.
class HttpClient {
 public:
  HttpClient();
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange: a POST of `request.body` with exactly `request.headers` (a Content-Length given
  // there is ignored: the body's own length is sent), plus Host, Content-Length and
  // "Accept-Encoding: gzip" (a gzip answer is decoded). Redirects 301/302/303 are followed with a
  // GET without body or Content-Type, 307/308 with the same POST; at most 10 in a row. The
  // Authorization header goes along only to the first request's host and its subdomains, and once
  // dropped stays dropped. A 3xx without Location, and every other status, is returned as it is.
  // Proxy: HTTPS_PROXY / HTTP_PROXY by the URL's scheme, NO_PROXY for exceptions, upper case
  // before lower case; never for localhost, names under .localhost or loopback addresses.
  // TLS peers are always verified, against SSL_CERT_FILE / SSL_CERT_DIR when set.
  //
  // Failures before an answer arrived read `Post "URL": reason` (the URL of the request that
  // failed, a password in it shown as "***"); failures while reading the body carry HttpBodyError;
  // a cancelled `ctx` gives an error whose chain holds base::CancelledDetail. A header name or
  // value that could break the request fails the exchange before anything is sent, and the
  // message never shows the value. Idle connections are kept for the next call.
  [[nodiscard]] base::Result<HttpResponse> Post(const base::Context& ctx,
                                                const HttpPostRequest& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ulvane::sys
