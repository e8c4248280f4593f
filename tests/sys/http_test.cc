#include "sys/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "support/http_env.h"
#include "support/http_server.h"

namespace ulvane::sys {
namespace {

using namespace std::chrono_literals;
using testing::RawHttpServer;
using testing::TestHttpServer;
using Clock = std::chrono::steady_clock;

constexpr char kOkReply[] =
    "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";

// Every test talks straight to its own local servers, whatever this machine's environment says.
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                             "no_proxy", "ALL_PROXY", "all_proxy"}) {
      env_.Unset(name);
    }
  }

  HttpPostRequest Request(std::string url, std::string body = "{}") {
    HttpPostRequest request;
    request.url = std::move(url);
    request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer token"}};
    request.body = std::move(body);
    request.timeout = 10s;
    request.max_body = 1 << 20;
    return request;
  }

  testing::ScopedEnv env_;
  base::Context ctx_;
  // Declared before the client: the client, destroyed first, closes its pooled connections, and
  // the server then need not wait for them to time out.
  TestHttpServer server_;
  HttpClient client_;
};

std::string Pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

std::set<std::string> HeaderNames(const testing::RawRequest& request) {
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    names.insert(lower);
  }
  return names;
}

TEST_F(HttpTest, SendsExactlyTheGivenHeadersAndTheBody) {
  struct Case {
    std::string label;
    std::vector<HttpHeader> headers;
    std::string body;
    std::set<std::string> wire_names;  // besides host, accept-encoding and content-length
  };
  const std::vector<Case> cases = {
      {"json with token",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer abc"}},
       R"({"agent_version":"v0.1.1","applied_version":null})",
       {"content-type", "authorization"}},
      {"no headers, empty body", {}, "", {}},
      // libcurl would ask "Expect: 100-continue" for a body this large.
      {"large body",
       {{"Content-Type", "application/octet-stream"}},
       Pattern(2 << 20),
       {"content-type"}},
      {"caller's own Accept and an empty value",
       {{"Accept", "application/json"}, {"X-Empty", ""}},
       "x",
       {"accept", "x-empty"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RawHttpServer server(kOkReply);
    HttpPostRequest request =
        Request("http://127.0.0.1:" + std::to_string(server.port()) + "/api/backup/sync", c.body);
    request.headers = c.headers;
    auto response = client_.Post(ctx_, request);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "hello");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const testing::RawRequest& seen = requests[0];
    EXPECT_EQ(seen.request_line, "POST /api/backup/sync HTTP/1.1");
    std::set<std::string> expected = c.wire_names;
    expected.insert({"host", "accept-encoding", "content-length"});
    EXPECT_EQ(HeaderNames(seen), expected);
    EXPECT_EQ(seen.headers.size(), expected.size()) << "a header was sent more than once";
    ASSERT_NE(seen.Header("Content-Length"), nullptr);
    EXPECT_EQ(*seen.Header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(*seen.Header("Accept-Encoding"), "gzip");
    for (const HttpHeader& header : c.headers) {
      ASSERT_NE(seen.Header(header.name), nullptr) << header.name;
      EXPECT_EQ(*seen.Header(header.name), header.value) << header.name;
    }
    EXPECT_TRUE(seen.body == c.body) << "body differs, " << seen.body.size() << " bytes";
  }
}

TEST_F(HttpTest, RefusesHeadersThatWouldBreakTheRequestWithoutShowingTheValue) {
  struct Case {
    HttpHeader header;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{"Authorization", "Bearer secret\nX-Injected: 1"},
       R"(invalid header field value for "Authorization")"},
      {{"Authorization", "Bearer secret\r"}, R"(invalid header field value for "Authorization")"},
      {{"Authorization", std::string("Bearer secret\0x", 15)},
       R"(invalid header field value for "Authorization")"},
      {{"X-Token", "secret\x7f"}, R"(invalid header field value for "X-Token")"},
      {{"Bad Name", "v"}, R"(invalid header field name "Bad Name")"},
      {{"X-A:b", "v"}, R"(invalid header field name "X-A:b")"},
      {{"", "v"}, R"(invalid header field name "")"},
  };
  RawHttpServer server(kOkReply);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/sync";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    HttpPostRequest request = Request(url);
    request.headers.push_back(c.header);
    auto response = client_.Post(ctx_, request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "Post \"" + url + "\": " + c.reason);
    EXPECT_EQ(response.error().message().find("secret"), std::string::npos);
  }
  // A value with a tab is fine.
  HttpPostRequest request = Request(url);
  request.headers.push_back({"X-Tab", "a\tb"});
  EXPECT_TRUE(client_.Post(ctx_, request));
  EXPECT_EQ(server.connections(), 1u) << "a refused request reached the wire";
}

TEST_F(HttpTest, DecodesGzipAndCountsTheCapInDecodedBytes) {
  const std::string original = Pattern(300'000);
  std::string compressed;
  httplib::detail::gzip_compressor compressor;
  ASSERT_TRUE(compressor.compress(original.data(), original.size(), true,
                                  [&](const char* data, size_t size) {
                                    compressed.append(data, size);
                                    return true;
                                  }));
  ASSERT_LT(compressed.size(), 100'000u);
  std::atomic<bool> asked_for_gzip{false};
  server_.server().Post("/gz", [&](const httplib::Request& req, httplib::Response& res) {
    asked_for_gzip = req.get_header_value("Accept-Encoding") == "gzip";
    res.set_header("Content-Encoding", "gzip");
    // A type cpp-httplib does not compress again.
    res.set_content(compressed, "application/octet-stream");
  });
  server_.Start();

  for (size_t cap : {size_t{1} << 20, size_t{300'000}, size_t{100'000}}) {
    SCOPED_TRACE(cap);
    HttpPostRequest request = Request(server_.Url("/gz"));
    request.max_body = cap;
    auto response = client_.Post(ctx_, request);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body.size(), std::min(cap, original.size()));
    EXPECT_TRUE(response->body == original.substr(0, cap));
  }
  EXPECT_TRUE(asked_for_gzip);
}

TEST_F(HttpTest, StopsReadingSilentlyAtTheCap) {
  struct Case {
    size_t size;
    size_t cap;
  };
  const std::vector<Case> cases = {{10'000, 4096}, {4096, 4096}, {4095, 4096},
                                   {0, 4096},      {10, 0},      {3 << 20, 1 << 20}};
  server_.server().Post(
      R"(/bytes/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        res.status = 202;
        res.set_content(Pattern(std::stoul(req.matches[1])), "application/octet-stream");
      });
  server_.Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, cap " + std::to_string(c.cap));
    HttpPostRequest request = Request(server_.Url("/bytes/" + std::to_string(c.size)));
    request.max_body = c.cap;
    auto response = client_.Post(ctx_, request);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 202);
    EXPECT_EQ(response->body.size(), std::min(c.size, c.cap));
    EXPECT_TRUE(response->body == Pattern(c.size).substr(0, c.cap));
  }
}

TEST_F(HttpTest, ReusesTheConnectionBetweenExchanges) {
  std::vector<int> ports;
  std::mutex mu;
  server_.server().Post("/sync", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    ports.push_back(req.remote_port);
    res.set_content("{}", "application/json");
  });
  server_.Start();
  for (int i = 0; i < 3; ++i) {
    auto response = client_.Post(ctx_, Request(server_.Url("/sync")));
    ASSERT_TRUE(response) << response.error().message();
  }
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(ports[1], ports[2]);
}

// Redirect handlers shared by the redirect tests.
class HttpRedirectTest : public HttpTest {
 protected:
  struct Arrival {
    std::string method;
    std::string host;
    std::string body;
    bool has_content_type;
    bool has_content_length;
    std::optional<std::string> authorization;
  };

  void SetUp() override {
    HttpTest::SetUp();
    auto& s = server_.server();
    // /status/N answers N with a location to /target.
    const auto redirect = [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_header("Location", "/target");
      res.set_content("moved", "text/plain");
    };
    s.Post(R"(/status/(\d+))", redirect);
    // /chain/N redirects N times with relative locations before answering.
    const auto chain = [](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      if (n == 0) return res.set_content("end of chain", "text/plain");
      res.status = 302;
      res.set_header("Location", "/chain/" + std::to_string(n - 1));
    };
    s.Post(R"(/chain/(\d+))", chain);
    s.Get(R"(/chain/(\d+))", chain);
    // /to?u=URL&s=STATUS redirects to URL.
    const auto to = [](const httplib::Request& req, httplib::Response& res) {
      res.status = req.has_param("s") ? std::stoi(req.get_param_value("s")) : 307;
      if (req.has_param("u")) res.set_header("Location", req.get_param_value("u"));
      res.set_content("moved", "text/plain");
    };
    s.Post("/to", to);
    s.Get("/to", to);
    const auto target = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      arrivals_.push_back({req.method, req.get_header_value("Host"), req.body,
                           req.has_header("Content-Type"), req.has_header("Content-Length"),
                           req.has_header("Authorization")
                               ? std::optional(req.get_header_value("Authorization"))
                               : std::nullopt});
      res.set_content("at target", "text/plain");
    };
    s.Post("/target", target);
    s.Get("/target", target);
    server_.Start();
  }

  std::string Host(std::string_view name) const {
    return std::string(name) + ":" + std::to_string(server_.port());
  }

  // A /to URL on `hops[0]` that redirects through the other hosts to /target on the last one.
  std::string Chain(const std::vector<std::string>& hosts) const {
    std::string url = server_.Url("/target", hosts.back());
    for (size_t i = hosts.size() - 1; i-- > 0;) {
      url = server_.Url("/to?u=" + httplib::detail::encode_query_param(url), hosts[i]);
    }
    return url;
  }

  std::vector<Arrival> arrivals() {
    std::lock_guard lock(mu_);
    return arrivals_;
  }

  std::mutex mu_;
  std::vector<Arrival> arrivals_;
};

TEST_F(HttpRedirectTest, ChangesToGetOrRepeatsThePostByStatus) {
  struct Case {
    int status;
    bool repeats_post;
  };
  for (const Case& c :
       std::vector<Case>{{301, false}, {302, false}, {303, false}, {307, true}, {308, true}}) {
    SCOPED_TRACE(c.status);
    arrivals_.clear();
    auto response = client_.Post(
        ctx_, Request(server_.Url("/status/" + std::to_string(c.status)), R"({"x":1})"));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "at target");
    const auto seen = arrivals();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.repeats_post ? "POST" : "GET");
    EXPECT_EQ(seen[0].body, c.repeats_post ? R"({"x":1})" : "");
    EXPECT_EQ(seen[0].has_content_type, c.repeats_post);
    EXPECT_EQ(seen[0].has_content_length, c.repeats_post);
    EXPECT_EQ(seen[0].authorization, "Bearer token");
  }
}

TEST_F(HttpRedirectTest, FollowsTenRedirectsAndFailsOnTheEleventh) {
  auto ten = client_.Post(ctx_, Request(server_.Url("/chain/10")));
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "end of chain");

  auto eleven = client_.Post(ctx_, Request(server_.Url("/chain/11")));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().message(),
            "Post \"" + server_.Url("/chain/0") + "\": stopped after 10 redirects");
}

TEST_F(HttpRedirectTest, KeepsAuthorizationOnlyForTheFirstHostAndItsSubdomains) {
  struct Case {
    std::vector<std::string> hosts;  // the first request's host, then each redirect's
    bool keeps;
  };
  const std::vector<Case> cases = {
      {{"localhost", "localhost"}, true},
      {{"localhost", "sub.localhost"}, true},
      {{"LOCALHOST", "Api.Sub.LocalHost"}, true},
      {{"127.0.0.1", "127.0.0.1"}, true},
      {{"sub.localhost", "localhost"}, false},
      {{"b.localhost", "ab.localhost"}, false},
      {{"localhost", "127.0.0.1"}, false},
      // Once dropped it stays dropped, even back on the first host.
      {{"localhost", "127.0.0.1", "localhost"}, false},
  };
  for (const Case& c : cases) {
    const std::string url = Chain(c.hosts);
    SCOPED_TRACE(url);
    arrivals_.clear();
    auto response = client_.Post(ctx_, Request(url));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, "at target");
    const auto seen = arrivals();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].host, Host(c.hosts.back()));
    EXPECT_EQ(seen[0].method, "POST");
    if (c.keeps) {
      EXPECT_EQ(seen[0].authorization, "Bearer token");
    } else {
      EXPECT_EQ(seen[0].authorization, std::nullopt);
    }
  }
}

TEST_F(HttpRedirectTest, ReturnsRedirectsItDoesNotFollow) {
  struct Case {
    std::string path;
    int status;
  };
  const std::vector<Case> cases = {
      {"/to?s=302", 302},  // no location
      {"/to?s=308", 308},
      {"/to?s=300&u=/target", 300},
      {"/to?s=304&u=/target", 304},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto response = client_.Post(ctx_, Request(server_.Url(c.path)));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, c.status);
  }
  EXPECT_TRUE(arrivals().empty());
}

TEST_F(HttpRedirectTest, RefusesRedirectsToOtherSchemes) {
  for (const std::string target : {"ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    SCOPED_TRACE(target);
    auto response = client_.Post(
        ctx_, Request(server_.Url("/to?u=" + httplib::detail::encode_query_param(target))));
    ASSERT_FALSE(response);
    const std::string scheme = target.substr(0, target.find(':'));
    EXPECT_EQ(response.error().message(),
              "Post \"" + target + "\": unsupported protocol scheme \"" + scheme + "\"");
  }
}

// One handle serves every exchange: what a redirect changed on it (target, method, body, headers)
// and a read cut short at the cap must not carry over into the next exchange.
TEST_F(HttpRedirectTest, TheNextExchangeCarriesNothingOfTheLastOne) {
  const auto to = [&](int status, const std::string& target) {
    return server_.Url("/to?s=" + std::to_string(status) +
                       "&u=" + httplib::detail::encode_query_param(target));
  };
  struct Case {
    std::string label;
    std::string first_url;
    size_t first_cap;
    bool first_fails;
  };
  const std::vector<Case> cases = {
      {"303 to another host", to(303, server_.Url("/target", "localhost")), 1 << 20, false},
      {"307 to another host", to(307, server_.Url("/target", "localhost")), 1 << 20, false},
      {"303 to another path", to(303, server_.Url("/chain/0")), 1 << 20, false},
      {"answer cut at the cap", server_.Url("/status/200"), 2, false},
      {"redirect refused", to(303, "ftp://127.0.0.1/x"), 1 << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HttpPostRequest first = Request(c.first_url, R"({"n":1})");
    first.max_body = c.first_cap;
    auto first_response = client_.Post(ctx_, first);
    ASSERT_EQ(first_response.has_value(), !c.first_fails);

    arrivals_.clear();
    auto second = client_.Post(ctx_, Request(server_.Url("/target"), R"({"n":2})"));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(second->body, "at target");
    const auto seen = arrivals();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].host, Host("127.0.0.1"));
    EXPECT_EQ(seen[0].body, R"({"n":2})");
    EXPECT_TRUE(seen[0].has_content_type);
    EXPECT_TRUE(seen[0].has_content_length);
    EXPECT_EQ(seen[0].authorization, "Bearer token");
  }
}

// A server whose answers hang until the test releases them: before the headers, or after a first
// piece of the body.
class HttpSlowTest : public HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    auto& s = server_.server();
    s.Post("/slow-headers", [this](const httplib::Request&, httplib::Response& res) {
      ++arrived_;
      server_.gate().Wait();
      res.set_content("late", "text/plain");
    });
    s.Post("/slow-body", [this](const httplib::Request&, httplib::Response& res) {
      ++arrived_;
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t offset, httplib::DataSink& sink) {
                                         if (offset == 0) return sink.write("partial", 7);
                                         server_.gate().Wait();
                                         sink.done();
                                         return true;
                                       });
    });
    // Spends 200 ms before redirecting, twice.
    s.Post(R"(/dawdle/(\d))", [this](const httplib::Request& req, httplib::Response& res) {
      ++arrived_;
      server_.gate().Wait(200ms);
      const int n = std::stoi(req.matches[1]);
      if (n == 0) return res.set_content("done", "text/plain");
      res.status = 307;
      res.set_header("Location", "/dawdle/" + std::to_string(n - 1));
    });
    server_.Start();
  }

  std::atomic<int> arrived_{0};
};

TEST_F(HttpSlowTest, TimeOutBeforeTheHeadersAndWhileReadingTheBody) {
  struct Case {
    std::string path;
    bool in_body;
  };
  for (const Case& c :
       std::vector<Case>{{"/slow-headers", false}, {"/slow-body", true}, {"/dawdle/2", false}}) {
    SCOPED_TRACE(c.path);
    HttpPostRequest request = Request(server_.Url(c.path));
    request.timeout = 300ms;
    const auto start = Clock::now();
    auto response = client_.Post(ctx_, request);
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(response);
    EXPECT_GE(elapsed, 290ms);
    EXPECT_LT(elapsed, 3s);
    EXPECT_FALSE(response.error().IsCancelled());
    if (c.in_body) {
      EXPECT_NE(response.error().As<HttpBodyError>(), nullptr);
      EXPECT_EQ(response.error().message(), "timeout exceeded while reading body");
    } else {
      EXPECT_EQ(response.error().As<HttpBodyError>(), nullptr);
      EXPECT_EQ(response.error().message().substr(0, 6), "Post \"");
      EXPECT_TRUE(
          response.error().message().ends_with("\": timeout exceeded while awaiting headers"))
          << response.error().message();
    }
  }
}

// The largest duration (2562047h and a bit) is a valid timeout meaning "no practical limit": its
// deadline must saturate rather than wrap around into the past. Two slow redirects make the
// exchange wait in the transfer loop, where the deadline is looked at again and again.
TEST_F(HttpSlowTest, TheLargestTimeoutIsNoPracticalLimit) {
  for (const base::Duration timeout : {base::Duration::max(), base::Duration(2562047h)}) {
    SCOPED_TRACE(timeout.count());
    HttpPostRequest request = Request(server_.Url("/dawdle/2"));
    request.timeout = timeout;
    auto response = client_.Post(ctx_, request);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "done");
  }
}

// The handle keeps its options between exchanges: a time limit must not outlive the exchange that
// set it, also when that one ran out of time.
TEST_F(HttpSlowTest, TheNextExchangeKeepsNoTimeLimitOfTheLastOne) {
  for (const base::Duration first_limit : {base::Duration(100ms), base::Duration(10s)}) {
    SCOPED_TRACE(first_limit.count());
    HttpPostRequest first = Request(server_.Url("/dawdle/0"));
    first.timeout = first_limit;
    auto first_response = client_.Post(ctx_, first);
    ASSERT_EQ(first_response.has_value(), first_limit > 200ms);
    HttpPostRequest second = Request(server_.Url("/dawdle/0"));
    second.timeout = base::Duration::zero();  // none
    auto second_response = client_.Post(ctx_, second);
    ASSERT_TRUE(second_response) << second_response.error().message();
    EXPECT_EQ(second_response->body, "done");
  }
}

TEST_F(HttpSlowTest, CancellingFromAnotherThreadAbortsTheExchange) {
  struct Case {
    std::string path;
    bool in_body;
  };
  for (const Case& c : std::vector<Case>{{"/slow-headers", false}, {"/slow-body", true}}) {
    SCOPED_TRACE(c.path);
    base::Context ctx;
    arrived_ = 0;
    std::thread canceller([&] {
      // Cancel only once the request is being served, so the wait is what gets interrupted.
      while (arrived_ == 0) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(100ms);
      ctx.Cancel();
    });
    HttpPostRequest request = Request(server_.Url(c.path));
    request.timeout = 30s;
    const auto start = Clock::now();
    auto response = client_.Post(ctx, request);
    const auto elapsed = Clock::now() - start;
    canceller.join();
    ASSERT_FALSE(response);
    EXPECT_LT(elapsed, 1500ms);
    EXPECT_TRUE(response.error().IsCancelled());
    if (c.in_body) {
      EXPECT_NE(response.error().As<HttpBodyError>(), nullptr);
      EXPECT_EQ(response.error().message(), "operation cancelled");
    } else {
      EXPECT_EQ(response.error().As<HttpBodyError>(), nullptr);
      EXPECT_EQ(response.error().message(),
                "Post \"" + server_.Url(c.path) + "\": operation cancelled");
    }
  }
}

TEST_F(HttpSlowTest, CancelledContextSendsNothing) {
  ctx_.Cancel();
  auto response = client_.Post(ctx_, Request(server_.Url("/slow-headers")));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().IsCancelled());
  EXPECT_EQ(arrived_, 0);
}

TEST_F(HttpTest, TellsBrokenBodiesFromFailuresBeforeTheAnswer) {
  struct Case {
    std::string reply;
    bool in_body;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort", true,
       "transfer closed with 95 bytes remaining to read"},
      {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 9\r\nConnection: "
       "close\r\n\r\nnot gzip!",
       true, "error while processing content unencoding"},
      {"nonsense\r\n\r\n", false, "received HTTP/0.9 when not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    RawHttpServer server(c.reply);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/sync";
    auto response = client_.Post(ctx_, Request(url));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().As<HttpBodyError>() != nullptr, c.in_body);
    EXPECT_FALSE(response.error().IsCancelled());
    const std::string expected = c.in_body ? c.reason : "Post \"" + url + "\": " + c.reason;
    EXPECT_EQ(response.error().message().substr(0, expected.size()), expected);
  }
}

TEST_F(HttpTest, HidesThePasswordOfTheUrlInErrors) {
  const std::string port = std::to_string(testing::UnusedPort());
  auto response = client_.Post(ctx_, Request("http://agent:s3cret@127.0.0.1:" + port + "/sync"));
  ASSERT_FALSE(response);
  const std::string& message = response.error().message();
  EXPECT_TRUE(message.starts_with("Post \"http://agent:***@127.0.0.1:" + port + "/sync\": "))
      << message;
  EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
  EXPECT_EQ(response.error().As<HttpBodyError>(), nullptr);
  // The reason is libcurl's, in lower case.
  EXPECT_TRUE(message.find(": failed to connect") != std::string::npos ||
              message.find(": couldn't connect") != std::string::npos)
      << message;
}

TEST(ValidateHttpUrlTest, AcceptsHttpUrlsAndExplainsTheRest) {
  for (const std::string good :
       {"http://example.com/api/backup/sync",
        "https://backup.example.com:8443/prefix/api/backup/sync", "http://[::1]:8080/x",
        "HTTPS://Example.COM", "http://user:pw@host/"}) {
    EXPECT_TRUE(ValidateHttpUrl(good)) << good;
  }
  struct Case {
    std::string url;
    std::string message;
  };
  const std::vector<Case> bad = {
      {"ftp://example.com/x", R"(parse "ftp://example.com/x": unsupported protocol scheme "ftp")"},
      {"http://example.com:99999/x",
       R"(parse "http://example.com:99999/x": port number was not a decimal number between 0 and 65535)"},
      {"http://example.com:8o/x",
       R"(parse "http://example.com:8o/x": port number was not a decimal number between 0 and 65535)"},
      {"http://exa\nmple.com/",
       R"(parse "http://exa\nmple.com/": invalid control character in URL)"},
      {"http://example.com/a\x7f",
       R"(parse "http://example.com/a\x7f": invalid control character in URL)"},
      {std::string("http://example.com\0.evil/", 25),
       R"(parse "http://example.com\x00.evil/": invalid control character in URL)"},
      {"example.com/api", R"(parse "example.com/api": bad scheme)"},
      {"http://:80/", R"(parse "http://:80/": no host part in the URL)"},
      {"", R"(parse "": empty url)"},
      // A password never shows, also in a URL that does not parse.
      {"https://agent:s3cret@example.com:99999/x",
       R"(parse "https://agent:***@example.com:99999/x": port number was not a decimal number between 0 and 65535)"},
      {"https://agent:s3cret@exa\nmple.com/a@b",
       R"(parse "https://agent:***@exa\nmple.com/a@b": invalid control character in URL)"},
  };
  for (const Case& c : bad) {
    auto status = ValidateHttpUrl(c.url);
    ASSERT_FALSE(status) << c.url;
    EXPECT_EQ(status.error().message(), c.message);
  }
}

TEST_F(HttpTest, RefusesUrlsItCannotSendTo) {
  auto response = client_.Post(ctx_, Request("gopher://127.0.0.1/"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(),
            R"(Post "gopher://127.0.0.1/": unsupported protocol scheme "gopher")");

  // libcurl reads a URL up to its first NUL: this one would reach the local server.
  RawHttpServer server(kOkReply);
  const std::string prefix = "http://127.0.0.1:" + std::to_string(server.port());
  auto truncated = client_.Post(ctx_, Request(prefix + std::string("\0.evil.example/", 15)));
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().message().ends_with(": invalid control character in URL"))
      << truncated.error().message();
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace ulvane::sys
