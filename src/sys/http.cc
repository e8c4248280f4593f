#include "sys/http.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/quote.h"
#include "sys/proxy.h"
#include "sys/url.h"

namespace ulvane::sys {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
// An answer body grows as usual up to this size, and then takes its cap in one step (a cap up to
// kBodyReserveLimit; past it, growth goes on as usual).
constexpr size_t kBodyGrowthLimit = size_t{64} << 10;
constexpr size_t kBodyReserveLimit = size_t{64} << 20;
// The longest a wait in the transfer loop lasts before our own deadlines are looked at again.
constexpr std::chrono::milliseconds kMaxWait{1000};

// libcurl must be initialised before any other thread could call into it; a function-local static
// runs that once, on the first client made (before the agent starts threads of its own).
CURLcode GlobalInit() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

// A body read stopped by cancellation is both a body failure and a cancellation; each must be found
// along the chain, and an error node carries a single detail, so one object is both.
class CancelledBodyDetail final : public HttpBodyError, public base::CancelledDetail {};

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string PostPrefix(std::string_view url) {
  return fmt::format("Post {}", base::Quote(RedactedUrl(url)));
}

base::Error PostError(std::string_view url, std::string_view reason) {
  return base::Error(fmt::format("{}: {}", PostPrefix(url), reason));
}

base::Error PostCancelled(std::string_view url) {
  return base::Error::Cancelled().Wrap(PostPrefix(url));
}

base::Error BodyError(std::string reason) {
  return base::Error(std::move(reason), std::make_shared<const HttpBodyError>());
}

base::Error BodyCancelled() {
  auto both = std::make_shared<const CancelledBodyDetail>();
  std::shared_ptr<const base::ErrorDetail> detail(both,
                                                  static_cast<const HttpBodyError*>(both.get()));
  return base::Error(base::Error::Cancelled().message(), std::move(detail));
}

bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) return true;
  if (sub.find(':') != std::string_view::npos) return false;  // an IPv6 address
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// The reason a header may not be sent, or nothing. A value is never shown: it may be a secret.
std::optional<std::string> HeaderProblem(const HttpHeader& header) {
  if (header.name.empty() || !std::all_of(header.name.begin(), header.name.end(), [](char c) {
        return c != '\0' && IsTokenChar(static_cast<unsigned char>(c));
      })) {
    return fmt::format("invalid header field name {}", base::Quote(header.name));
  }
  const bool bad_value = std::any_of(header.value.begin(), header.value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
  if (bad_value) return fmt::format("invalid header field value for {}", base::Quote(header.name));
  return std::nullopt;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool Append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

bool IsFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whole milliseconds, rounded up, for libcurl's long options: at least 1 (0 would mean no limit
// at all) and at most the largest long.
long ToMillis(base::Duration d) {
  const int64_t ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::clamp<int64_t>(ms, 1, std::numeric_limits<long>::max()));
}

// One request of an exchange: the first, or one that follows a redirect.
struct Hop {
  std::string url;
  UrlParts parts;
  std::string proxy;      // ProxyFor(parts), "" for none
  bool with_body = true;  // POST with the body; false for the GET after 301, 302 or 303
  bool with_auth = true;  // whether the Authorization header goes along
};

struct HopAnswer {
  int status = 0;
  std::string body;
  std::string location;  // resolved, empty when the answer named none
};

}  // namespace

base::Status ValidateHttpUrl(std::string_view url) {
  if (GlobalInit() != CURLE_OK) return base::Fail(base::Error("libcurl initialisation failed"));
  auto parts = ParseHttpUrl(url);
  if (!parts) {
    return base::Fail(base::Wrapf(parts.error(), "parse {}", base::Quote(RedactedUrl(url))));
  }
  return {};
}

HttpEnvironment HttpEnvironmentFromProcess() {
  return {.proxy = ProxySettingsFromEnv(),
          .ca_file = Env("SSL_CERT_FILE"),
          .ca_dir = Env("SSL_CERT_DIR")};
}

struct HttpClient::Impl {
  explicit Impl(HttpClientOptions opts) : options(std::move(opts)) {
    init_code = GlobalInit();
    if (init_code != CURLE_OK) return;
    multi = curl_multi_init();
    easy = curl_easy_init();
    for (const std::string& entry : options.resolve) {
      if (!Append(resolve, entry)) break;
    }
  }
  ~Impl() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  base::Result<HttpResponse> Post(const base::Context& ctx, const HttpPostRequest& request);
  [[nodiscard]] base::Result<HopAnswer> RunHop(const base::Context& ctx, const Hop& hop,
                                               const HttpPostRequest& request,
                                               std::optional<Clock::time_point> deadline);
  // The options that stay for every request until the environment changes.
  std::optional<std::string> Setup(const HttpEnvironment& env);
  // The options of one request; every one of them is set for each request, so that nothing of
  // the request before (a redirect's method or target, a header, a time limit) stays behind.
  std::optional<std::string> Configure(const Hop& hop, const HttpPostRequest& request,
                                       std::optional<Clock::time_point> deadline);

  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static curl_socket_t OnOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  bool AnySocketConnected() const;

  HttpClientOptions options;
  CURLcode init_code = CURLE_OK;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Slist resolve;
  Slist headers;  // of the last request; the handle points at it

  // The environment the handle was set up with, once it was.
  std::optional<HttpEnvironment> configured;
  std::optional<std::string> setup_problem;
  // The first request of the last exchange: its URL parsed, and the proxy chosen for it under
  // `configured`.
  std::string first_url;
  UrlParts first_parts;
  std::string first_proxy;

  // State of the hop in flight, filled by the callbacks.
  std::string body;
  size_t max_body = 0;
  bool cap_reached = false;
  int status_seen = 0;
  bool headers_done = false;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::vector<int> sockets;  // opened for the hop in flight
};

curl_socket_t HttpClient::Impl::OnOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
  const int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  static_cast<Impl*>(self)->sockets.push_back(fd);
  return fd;
}

bool HttpClient::Impl::AnySocketConnected() const {
  return std::any_of(sockets.begin(), sockets.end(), [](int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
  });
}

size_t HttpClient::Impl::OnBody(char* data, size_t size, size_t count, void* self) {
  auto* impl = static_cast<Impl*>(self);
  const size_t length = size * count;
  if (impl->body.size() + length > impl->body.capacity() &&
      impl->body.size() + length > kBodyGrowthLimit) {
    // Doubling, a large answer would leave every buffer it outgrew touched and freed (as much
    // again as the answer) and need the last one twice while it moves. Past a small size the
    // buffer takes the cap at once: pages it never writes cost nothing.
    impl->body.reserve(std::min(impl->max_body, kBodyReserveLimit));
  }
  const size_t room = impl->max_body - impl->body.size();
  if (length <= room) {
    impl->body.append(data, length);
    return length;
  }
  // Returning short makes libcurl stop reading; the rest of the body is never fetched.
  impl->body.append(data, room);
  impl->cap_reached = true;
  return room;
}

size_t HttpClient::Impl::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* impl = static_cast<Impl*>(self);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const size_t space = line.find(' ');
    int status = 0;
    for (size_t i = space + 1; space != std::string_view::npos && i < line.size() && i < space + 4;
         ++i) {
      if (line[i] < '0' || line[i] > '9') break;
      status = status * 10 + (line[i] - '0');
    }
    impl->status_seen = status;
  } else if (line == "\r\n" || line == "\n") {
    // Interim answers (100 Continue) end with a blank line too.
    if (impl->status_seen >= 200) impl->headers_done = true;
  }
  return size * count;
}

std::optional<std::string> HttpClient::Impl::Setup(const HttpEnvironment& env) {
  // The proxy chosen for the last exchange's URL holds only under the same environment.
  if (!configured || *configured != env) first_url.clear();
  configured.reset();
  curl_easy_reset(easy);
  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  set(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!env.ca_file.empty()) {
    set(CURLOPT_CAINFO, env.ca_file.c_str());
    set(CURLOPT_PROXY_CAINFO, env.ca_file.c_str());
  }
  if (!env.ca_dir.empty()) {
    set(CURLOPT_CAPATH, env.ca_dir.c_str());
    set(CURLOPT_PROXY_CAPATH, env.ca_dir.c_str());
  }
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_connection_timeout.count()));
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, 30L);
  set(CURLOPT_TCP_KEEPINTVL, 30L);
  set(CURLOPT_WRITEFUNCTION, &Impl::OnBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_OPENSOCKETFUNCTION, &Impl::OnOpenSocket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
  if (rc != CURLE_OK) return LowerFirst(curl_easy_strerror(rc));
  configured = env;
  return std::nullopt;
}

std::optional<std::string> HttpClient::Impl::Configure(const Hop& hop,
                                                       const HttpPostRequest& request,
                                                       std::optional<Clock::time_point> deadline) {
  Slist lines;
  bool has_accept = false;
  bool has_expect = false;
  bool has_content_type = false;
  for (const HttpHeader& header : request.headers) {
    // The length always comes from the body itself.
    if (EqualsIgnoreCase(header.name, "Content-Length")) continue;
    if (EqualsIgnoreCase(header.name, "Authorization") && !hop.with_auth) continue;
    if (EqualsIgnoreCase(header.name, "Content-Type")) {
      if (!hop.with_body) continue;
      has_content_type = true;
    }
    has_accept = has_accept || EqualsIgnoreCase(header.name, "Accept");
    has_expect = has_expect || EqualsIgnoreCase(header.name, "Expect");
    // "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it).
    const std::string line =
        header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    if (!Append(lines, line)) return "out of memory";
  }
  // "Name:" removes a header libcurl would add on its own: Accept: */*, Expect: 100-continue for
  // larger bodies, and a form Content-Type for a POST.
  if (!has_accept && !Append(lines, "Accept:")) return "out of memory";
  if (!has_expect && !Append(lines, "Expect:")) return "out of memory";
  if (hop.with_body && !has_content_type && !Append(lines, "Content-Type:")) return "out of memory";

  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_URL, hop.url.c_str());
  set(CURLOPT_PROXY, hop.proxy.c_str());
  base::Duration connect_timeout = options.connect_timeout;
  if (deadline) {
    const base::Duration left = *deadline - Clock::now();
    connect_timeout = std::min(connect_timeout, left);
    set(CURLOPT_TIMEOUT_MS, ToMillis(left));
  } else {
    set(CURLOPT_TIMEOUT_MS, 0L);
  }
  set(CURLOPT_CONNECTTIMEOUT_MS, ToMillis(connect_timeout));
  set(CURLOPT_HTTPHEADER, lines.get());
  headers = std::move(lines);
  if (resolve) set(CURLOPT_RESOLVE, resolve.get());
  if (hop.with_body) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
  } else {
    // Setting the fields makes a POST again: they go first, the method last.
    set(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    set(CURLOPT_HTTPGET, 1L);
  }
  if (rc != CURLE_OK) return LowerFirst(curl_easy_strerror(rc));
  return std::nullopt;
}

base::Result<HopAnswer> HttpClient::Impl::RunHop(const base::Context& ctx, const Hop& hop,
                                                 const HttpPostRequest& request,
                                                 std::optional<Clock::time_point> deadline) {
  body.clear();
  max_body = request.max_body;
  cap_reached = false;
  status_seen = 0;
  headers_done = false;
  error_buffer[0] = '\0';
  sockets.clear();

  if (auto problem = Configure(hop, request, deadline)) {
    return base::Fail(PostError(hop.url, *problem));
  }
  if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
    return base::Fail(PostError(hop.url, LowerFirst(curl_multi_strerror(mc))));
  }

  enum class Stop { kDone, kCancelled, kTimeout, kTlsTimeout, kMultiFailed };
  Stop stop = Stop::kDone;
  CURLcode result = CURLE_OK;
  CURLMcode multi_code = CURLM_OK;
  const bool tls = hop.parts.scheme == "https";
  std::optional<Clock::time_point> handshake_start;
  for (bool done = false; !done;) {
    int running = 0;
    multi_code = curl_multi_perform(multi, &running);
    if (multi_code != CURLM_OK) {
      stop = Stop::kMultiFailed;
      break;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        result = message->data.result;
        done = true;
      }
    }
    if (done) break;
    if (ctx.cancelled()) {
      stop = Stop::kCancelled;
      break;
    }
    const Clock::time_point now = Clock::now();
    if (deadline && now >= *deadline) {
      stop = Stop::kTimeout;
      break;
    }
    base::Duration wait = kMaxWait;
    if (deadline) wait = std::min(wait, *deadline - now);
    // libcurl bounds TCP and TLS connecting together and reports the TCP connect time only once
    // TLS is done too; the handshake gets its own, shorter bound, counted from the moment one of
    // this request's sockets is seen connected.
    if (tls) {
      curl_off_t handshaken_us = 0;
      curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshaken_us);
      if (!handshake_start && handshaken_us == 0 && AnySocketConnected()) handshake_start = now;
      if (handshake_start && handshaken_us == 0) {
        const Clock::time_point handshake_deadline =
            base::SaturatingAdd(*handshake_start, options.tls_handshake_timeout);
        if (now >= handshake_deadline) {
          stop = Stop::kTlsTimeout;
          break;
        }
        wait = std::min(wait, handshake_deadline - now);
      }
    }
    curl_waitfd cancel{};
    cancel.fd = ctx.fd();
    cancel.events = CURL_WAIT_POLLIN;
    multi_code = curl_multi_poll(multi, &cancel, 1, static_cast<int>(ToMillis(wait)), nullptr);
    if (multi_code != CURLM_OK) {
      stop = Stop::kMultiFailed;
      break;
    }
  }
  // Removing a handle whose transfer is still running aborts it and closes its connection.
  curl_multi_remove_handle(multi, easy);

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  const char* location = nullptr;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
  // A failure while reading the body of a redirect that would be followed is not the answer's:
  // the answer has not arrived yet.
  const bool in_body =
      headers_done && !(IsFollowedRedirect(static_cast<int>(status)) && location != nullptr);

  if (stop == Stop::kDone && result == CURLE_OPERATION_TIMEDOUT && deadline &&
      base::SaturatingAdd(Clock::now(), std::chrono::milliseconds(20)) >= *deadline) {
    stop = Stop::kTimeout;  // libcurl's copy of our own deadline fired first
  }
  switch (stop) {
    case Stop::kCancelled:
      return base::Fail(in_body ? BodyCancelled() : PostCancelled(hop.url));
    case Stop::kTimeout:
      return base::Fail(in_body ? BodyError("timeout exceeded while reading body")
                                : PostError(hop.url, "timeout exceeded while awaiting headers"));
    case Stop::kTlsTimeout:
      return base::Fail(PostError(hop.url, "tls handshake timeout"));
    case Stop::kMultiFailed:
      return base::Fail(PostError(hop.url, LowerFirst(curl_multi_strerror(multi_code))));
    case Stop::kDone:
      break;
  }
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && cap_reached)) {
    std::string reason =
        LowerFirst(error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(result));
    return base::Fail(in_body ? BodyError(std::move(reason)) : PostError(hop.url, reason));
  }
  HopAnswer answer;
  answer.status = static_cast<int>(status);
  answer.body = std::move(body);
  if (location != nullptr) answer.location = location;
  return answer;
}

base::Result<HttpResponse> HttpClient::Impl::Post(const base::Context& ctx,
                                                  const HttpPostRequest& request) {
  std::optional<Clock::time_point> deadline;
  // A timeout too large for the clock means no practical limit, not an overflow into the past.
  if (request.timeout > base::Duration::zero()) {
    deadline = base::SaturatingAdd(Clock::now(), request.timeout);
  }
  if (init_code != CURLE_OK) {
    return base::Fail(PostError(request.url, LowerFirst(curl_easy_strerror(init_code))));
  }
  if (multi == nullptr || easy == nullptr)
    return base::Fail(PostError(request.url, "out of memory"));
  for (const HttpHeader& header : request.headers) {
    if (auto problem = HeaderProblem(header)) return base::Fail(PostError(request.url, *problem));
  }
  const HttpEnvironment* env = options.environment ? &*options.environment : nullptr;
  HttpEnvironment read;
  if (env == nullptr) {
    read = HttpEnvironmentFromProcess();
    env = &read;
  }
  // Every exchange starts from a reset handle. A handle carried over from an exchange that ended
  // in an error status lost libcurl's resend of a request whose reused connection died before
  // any answer, and the poll failed where a fresh connection would have served it.
  setup_problem = Setup(*env);
  if (setup_problem) return base::Fail(PostError(request.url, *setup_problem));
  if (first_url.empty() || first_url != request.url) {
    auto parsed = ParseHttpUrl(request.url);
    if (!parsed) return base::Fail(PostError(request.url, parsed.error().message()));
    first_parts = std::move(*parsed);
    first_proxy = ProxyFor(first_parts, env->proxy);
    first_url = request.url;
  }
  const UrlParts& first = first_parts;

  Hop hop{request.url, first, first_proxy};
  for (int redirects = 0;; ++redirects) {
    if (ctx.cancelled()) return base::Fail(PostCancelled(hop.url));
    auto answer = RunHop(ctx, hop, request, deadline);
    if (!answer) return base::Fail(answer.error());
    if (!IsFollowedRedirect(answer->status) || answer->location.empty()) {
      return HttpResponse{answer->status, std::move(answer->body)};
    }
    if (redirects == kMaxRedirects) {
      return base::Fail(
          PostError(answer->location, fmt::format("stopped after {} redirects", kMaxRedirects)));
    }
    auto next = ParseHttpUrl(answer->location);
    if (!next) return base::Fail(PostError(answer->location, next.error().message()));
    if (answer->status != 307 && answer->status != 308) hop.with_body = false;
    // Once dropped the header stays dropped, even if a later hop comes back to the first host.
    // A step down from https to plain http would send the token in clear text: it drops it too.
    hop.with_auth = hop.with_auth && IsDomainOrSubdomain(next->host, first.host) &&
                    !(hop.parts.scheme == "https" && next->scheme == "http");
    hop.proxy = ProxyFor(*next, env->proxy);
    hop.url = std::move(answer->location);
    hop.parts = std::move(*next);
  }
}

HttpClient::HttpClient() : HttpClient(HttpClientOptions{}) {}
HttpClient::HttpClient(HttpClientOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
HttpClient::~HttpClient() = default;

base::Result<HttpResponse> HttpClient::Post(const base::Context& ctx,
                                            const HttpPostRequest& request) {
  return impl_->Post(ctx, request);
}

}  // namespace ulvane::sys
