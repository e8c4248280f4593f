/*
 * Exercises Client::Sync against local servers. RawHttpServer returns one fixed reply and records
 * each raw request and connection. TestHttpServer runs real handlers, for large bodies and for
 * stalls. The error text names the stage that failed (encode, build, post, read or decode), and
 * only a non-200 status yields an ApiError. Several cases check that nothing is sent when the
 * request cannot be encoded or built, or when the token holds a line break.
 */
#include "api/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "base/context.h"
#include "support/http_env.h"
#include "support/http_server.h"

namespace ulvane::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RawHttpServer;
using testing::TestHttpServer;

// These are the exact bytes expected for FirstRequest(): the unset applied version goes out as
// null. The length of 49 is checked against Content-Length.
constexpr char kFirstRequest[] = R"({"agent_version":"v0.1.1","applied_version":null})";

// "Connection: close" gives every exchange its own connection, and Content-Length is computed from
// the body, so a reply may carry any body, including an empty one.
std::string Reply(int status, std::string_view reason, std::string_view body) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
                     reason, body.size(), body);
}

// Only agent_version is set, and every other field keeps its default.
SyncRequest FirstRequest() {
  SyncRequest request;
  request.agent_version = "v0.1.1";
  return request;
}

std::string Url(int port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

// Every test talks straight to its own local server, whatever this machine's environment says.
class ClientTest : public ::testing::Test {
 protected:
  // All proxy variables in both letter cases are removed, so the client connects straight to
  // 127.0.0.1.
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                             "no_proxy", "ALL_PROXY", "all_proxy"}) {
      env_.Unset(name);
    }
  }

  testing::ScopedEnv env_;
  base::Context ctx_;
};

TEST_F(ClientTest, FirstRequestAsTheServerReceivesIt) {
  RawHttpServer server(Reply(200, "OK", R"({"desired_version":7,"want_report":true})"));
  // The token's space, slash, plus and equals signs must reach the Authorization header unchanged.
  auto client = NewClient(Url(server.port()), "s3cr3t token/+=", 10s);
  auto got = client->Sync(ctx_, FirstRequest());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->desired_version, 7);
  EXPECT_TRUE(got->want_report);
  // An answer without "desired" leaves the optional empty.
  EXPECT_FALSE(got->desired.has_value());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const testing::RawRequest& req = requests[0];
  EXPECT_EQ(req.request_line, "POST /api/backup/sync HTTP/1.1");
  EXPECT_EQ(req.body, kFirstRequest);
  EXPECT_EQ(req.body.size(), 49u);
  ASSERT_NE(req.Header("Content-Length"), nullptr);
  EXPECT_EQ(*req.Header("Content-Length"), "49");
  // The two headers the client sets, once each and unchanged; beside them only what any HTTP
  // exchange carries.
  std::multiset<std::string> names;
  // Header names are lowercased because HTTP names ignore case. A multiset keeps duplicates, so a
  // header sent twice shows a count of 2.
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    names.insert(lower);
  }
  EXPECT_EQ(names.count("content-type"), 1u);
  EXPECT_EQ(names.count("authorization"), 1u);
  ASSERT_NE(req.Header("Content-Type"), nullptr);
  EXPECT_EQ(*req.Header("Content-Type"), "application/json");
  ASSERT_NE(req.Header("Authorization"), nullptr);
  EXPECT_EQ(*req.Header("Authorization"), "Bearer s3cr3t token/+=");
  const std::set<std::string> allowed = {"host",           "content-type",    "authorization",
                                         "content-length", "accept-encoding", "user-agent"};
  for (const std::string& name : names) EXPECT_TRUE(allowed.contains(name)) << name;
}

TEST_F(ClientTest, BaseUrlLosesTrailingSlashesAndKeepsItsPath) {
  RawHttpServer server(Reply(200, "OK", "{}"));
  struct Case {
    std::string suffix;
    std::string request_line;
  };
  // All trailing slashes are stripped before "/api/backup/sync" is appended, and any path prefix
  // is kept. For example, "/a/b//" becomes "/a/b/api/backup/sync".
  const Case cases[] = {
      {"", "POST /api/backup/sync HTTP/1.1"},
      {"/", "POST /api/backup/sync HTTP/1.1"},
      {"///", "POST /api/backup/sync HTTP/1.1"},
      {"/prefix", "POST /prefix/api/backup/sync HTTP/1.1"},
      {"/prefix/", "POST /prefix/api/backup/sync HTTP/1.1"},
      {"/a/b//", "POST /a/b/api/backup/sync HTTP/1.1"},
  };
  // One server serves every case, so case i must be its (i+1)-th recorded request.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto client = NewClient(Url(server.port()) + c.suffix, "t", 10s);
    auto got = client->Sync(ctx_, FirstRequest());
    ASSERT_TRUE(got.has_value()) << c.suffix << ": " << got.error().message();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), i + 1);
    EXPECT_EQ(requests[i].request_line, c.request_line) << "base URL suffix " << c.suffix;
  }
}

TEST_F(ClientTest, StatusDecidesBetweenAnswerAndApiError) {
  const std::string unauthorized = R"({"error":"unauthorized","message":"invalid agent token"})";
  const std::string html = "<html><body>Bad Gateway</body></html>\n";
  struct Case {
    const char* name;
    std::string reply;
    std::string error;  // empty: success
    int api_status;     // 0: not an ApiError
  };
  // Only status 200 is decoded, and "null" counts as an empty answer. Any other status, including
  // 201 and 204, becomes an ApiError carrying that status. Decode failures on a 200 are plain
  // errors with the offset or field that failed.
  const Case cases[] = {
      {"200 answer", Reply(200, "OK", R"({"desired_version":3})"), "", 0},
      {"200 null", Reply(200, "OK", "null"), "", 0},
      {"200 empty", Reply(200, "OK", ""),
       "decode sync response: unexpected end of input at offset 0", 0},
      {"200 cut", Reply(200, "OK", R"({"desired_version":7)"),
       "decode sync response: unexpected end of input at offset 20", 0},
      {"200 array", Reply(200, "OK", "[]"), "decode sync response: expected object, got array", 0},
      {"200 wrong kind", Reply(200, "OK", R"({"want_report":"yes"})"),
       "decode sync response: want_report: expected boolean, got string", 0},
      {"201", Reply(201, "Created", R"({"desired_version":3})"), "http 201", 201},
      {"204", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", "http 204", 204},
      {"302 without location", Reply(302, "Found", ""), "http 302", 302},
      {"401", Reply(401, "Unauthorized", unauthorized), "unauthorized: invalid agent token", 401},
      {"403", Reply(403, "Forbidden", unauthorized), "unauthorized: invalid agent token", 403},
      {"502 page", Reply(502, "Bad Gateway", html), "http 502", 502},
      {"500 code only", Reply(500, "Internal Server Error", R"({"error":"internal"})"),
       "internal: ", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer server(c.reply);
    auto client = NewClient(Url(server.port()), "t", 10s);
    auto got = client->Sync(ctx_, FirstRequest());
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    const ApiError* api = got.error().As<ApiError>();
    if (c.api_status == 0) {
      EXPECT_EQ(api, nullptr);
      continue;
    }
    ASSERT_NE(api, nullptr);
    // The ApiError sits at the top of the error, not wrapped beneath a stage prefix like the
    // decode errors.
    EXPECT_EQ(got.error().cause(), nullptr) << "an ApiError is returned unwrapped";
    EXPECT_EQ(api->status, c.api_status);
    // Only the 401 is unauthorized; the 403 with the same body is not.
    EXPECT_EQ(api->Unauthorized(), c.api_status == 401);
  }
}

TEST_F(ClientTest, ApiErrorKeepsTheTrimmedPage) {
  // The HTML page is not JSON, so the code stays empty and the message is the page without its
  // leading newline and spaces or its trailing CR LF.
  RawHttpServer server(Reply(502, "Bad Gateway", "\n  <html>proxy down</html>\r\n"));
  auto got = NewClient(Url(server.port()), "t", 10s)->Sync(ctx_, FirstRequest());
  ASSERT_FALSE(got.has_value());
  ASSERT_NE(got.error().As<ApiError>(), nullptr);
  EXPECT_EQ(got.error().As<ApiError>()->code, "");
  EXPECT_EQ(got.error().As<ApiError>()->message, "<html>proxy down</html>");
}

// Bodies are cut at 8 MiB: a value that ends before the cut still decodes, one that does not fails.
TEST_F(ClientTest, BodyCappedAtEightMiB) {
  constexpr size_t kCap = 8 * 1024 * 1024;
  static_assert(kMaxResponseBody == kCap);
  // resize pads with spaces after the prefix, then "}" is appended. For example, size 21 gives 19
  // prefix bytes, one space and the brace.
  auto padded = [](size_t size) {  // {"want_report":true   ...   } of exactly `size` bytes
    std::string body = R"({"want_report":true)";
    body.resize(size - 1, ' ');
    return body + "}";
  };
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;  // empty: success with want_report
  };
  // At exactly the cap the body decodes. When the cut falls only in trailing spaces, the value is
  // already complete. One byte more cuts off the closing brace, and decoding ends at offset
  // 8388608, the cap.
  const Case cases[] = {
      {"exactly the cap", 200, padded(kCap), ""},
      {"value ends before the cut", 200, R"({"want_report":true})" + std::string(kCap, ' '), ""},
      {"one byte beyond", 200, padded(kCap + 1),
       "decode sync response: unexpected end of input at offset 8388608"},
      {"long string", 200, R"({"x":")" + std::string(kCap + 1024, 'a') + R"("})",
       "decode sync response: unexpected end of input at offset 8388608"},
      {"long error page", 500, std::string(kCap + 1024, 'x'), "http 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server;
    server.server().Post("/api/backup/sync", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    server.Start();
    auto got = NewClient(server.Url(""), "t", 30s)->Sync(ctx_, FirstRequest());
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_TRUE(got->want_report);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    // Only the 500 page yields an ApiError, and its message is the body cut to the cap.
    if (const ApiError* api = got.error().As<ApiError>()) {
      EXPECT_EQ(api->message.size(), kCap);
    }
  }
}

TEST_F(ClientTest, EncodingFailureSendsNothing) {
  RawHttpServer server(Reply(200, "OK", "{}"));
  ObservedState state;
  ObservedRepository repo;
  repo.directory = "far-future";
  // A year of 10000 cannot be encoded, so Sync fails at the encode stage and the server sees no
  // connection.
  repo.last_activity_at = base::Timestamp{253402300800, 0};  // 10000-01-01
  state.repositories = {{repo}};
  SyncRequest request = FirstRequest();
  request.observed = std::make_shared<const ObservedState>(state);
  auto got = NewClient(Url(server.port()), "t", 10s)->Sync(ctx_, request);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "encode sync request: observed.repositories[0].last_activity_at: year 10000 outside 0 "
            "to 9999");
  EXPECT_EQ(server.connections(), 0u);
}

TEST_F(ClientTest, UnusableBaseUrlFailsBeforeConnecting) {
  // Each case is unusable in its own way: a port out of range, a control character, a space in the
  // host, a scheme other than http, no scheme, and an empty string. Each must fail while the
  // request is built.
  const std::string cases[] = {
      "http://127.0.0.1:99999", "http://127.0.0.1:8080/a\x01z",
      "http://bad host",        "ftp://127.0.0.1",
      "127.0.0.1:8080",         "",
  };
  for (const std::string& base : cases) {
    auto got = NewClient(base, "t", 10s)->Sync(ctx_, FirstRequest());
    ASSERT_FALSE(got.has_value()) << ::testing::PrintToString(base);
    const std::string prefix =
        "build sync request: parse \"" +
        std::string(base == "http://127.0.0.1:8080/a\x01z" ? "http://127.0.0.1:8080/a\\x01z"
                                                           : base) +
        "/api/backup/sync\": ";
    EXPECT_TRUE(got.error().message().starts_with(prefix))
        << got.error().message() << "\nwant prefix " << prefix;
  }
}

TEST_F(ClientTest, TokenWithLineBreakNeverLeaves) {
  RawHttpServer server(Reply(200, "OK", "{}"));
  // A token holding CR or LF fails at the post stage without connecting. The error names the
  // Authorization header but never includes the token itself.
  for (const std::string token : {"abc\nSECRET", "abc\r\nX-Injected: SECRET", "SECRET\r"}) {
    auto got = NewClient(Url(server.port()), token, 10s)->Sync(ctx_, FirstRequest());
    ASSERT_FALSE(got.has_value());
    const std::string& text = got.error().message();
    EXPECT_TRUE(
        text.starts_with("post sync: Post \"" + Url(server.port()) + "/api/backup/sync\": "))
        << text;
    EXPECT_NE(text.find("Authorization"), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  }
  EXPECT_EQ(server.connections(), 0u);
}

TEST_F(ClientTest, NoServerIsAPostFailure) {
  // Nothing listens on this port, so the connection failure is a post-stage error and not an
  // ApiError.
  const std::string url = Url(testing::UnusedPort());
  auto got = NewClient(url, "t", 10s)->Sync(ctx_, FirstRequest());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(
      got.error().message().starts_with("post sync: Post \"" + url + "/api/backup/sync\": "))
      << got.error().message();
  EXPECT_EQ(got.error().As<ApiError>(), nullptr);
}

// A server that stalls before its headers or after a first piece of the body, until released.
class SlowServer {
 public:
  // The /headers handler marks the stall, then blocks on the gate before any response. The /body
  // provider writes a first chunk, then blocks on its next call.
  SlowServer() {
    server_.server().Post("/headers/api/backup/sync",
                          [this](const httplib::Request&, httplib::Response& res) {
                            stalled_ = true;
                            server_.gate().Wait();
                            res.set_content("{}", "application/json");
                          });
    server_.server().Post("/body/api/backup/sync",
                          [this](const httplib::Request&, httplib::Response& res) {
                            res.set_chunked_content_provider(
                                "application/json", [this](size_t offset, httplib::DataSink& sink) {
                                  if (offset == 0) {
                                    // The 9 is the length of the partial chunk {"desired. stalled_
                                    // is set only after the write is attempted, so a waiter knows
                                    // the bytes were offered.
                                    const bool ok = sink.write("{\"desired", 9);
                                    stalled_ = true;
                                    return ok;
                                  }
                                  server_.gate().Wait();
                                  sink.done();
                                  return true;
                                });
                          });
    server_.Start();
  }
  std::string Url(std::string_view path) const { return server_.Url(path); }
  bool stalled() const { return stalled_; }

 private:
  TestHttpServer server_;
  std::atomic<bool> stalled_{false};
};

// The 300ms timeout bounds the whole exchange. A stall before the headers fails at the post stage,
// while a stall in the body fails at the read stage as an HttpBodyError.
TEST_F(ClientTest, TimeOutBoundsTheExchange) {
  struct Case {
    const char* path;
    std::string error;
    bool body_error;
  };
  const Case cases[] = {
      {"/headers",
       "post sync: Post \"{}/api/backup/sync\": timeout exceeded while awaiting headers", false},
      {"/body", "read sync response: timeout exceeded while reading body", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SlowServer server;
    const auto start = Clock::now();
    auto got = NewClient(server.Url(c.path), "t", 300ms)->Sync(ctx_, FirstRequest());
    ASSERT_FALSE(got.has_value());
    EXPECT_LT(Clock::now() - start, 10s);
    // fmt::runtime is needed because the format string comes from the case table. The {} is
    // replaced by the server URL for that path.
    EXPECT_EQ(got.error().message(), fmt::format(fmt::runtime(c.error), server.Url(c.path)));
    EXPECT_EQ(got.error().As<sys::HttpBodyError>() != nullptr, c.body_error);
  }
}

TEST_F(ClientTest, CancellationAbortsTheExchange) {
  struct Case {
    const char* path;
    std::string error;
  };
  const Case cases[] = {
      {"/headers", "post sync: Post \"{}/api/backup/sync\": operation cancelled"},
      {"/body", "read sync response: operation cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SlowServer server;
    base::Context ctx;
    // The canceller waits at most 20s for the stall, then 300ms more so the first chunk reaches
    // the client before Cancel.
    std::thread canceller([&] {
      const auto limit = Clock::now() + 20s;
      while (!server.stalled() && Clock::now() < limit) std::this_thread::sleep_for(1ms);
      // Let the part already written reach the client before it is cancelled.
      std::this_thread::sleep_for(300ms);
      ctx.Cancel();
    });
    const auto start = Clock::now();
    // The 60s timeout is longer than the 20s bound below, so only cancellation can end the
    // exchange in time.
    auto got = NewClient(server.Url(c.path), "t", 60s)->Sync(ctx, FirstRequest());
    canceller.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_LT(Clock::now() - start, 20s);
    EXPECT_EQ(got.error().message(), fmt::format(fmt::runtime(c.error), server.Url(c.path)));
    // IsCancelled tells this apart from a timeout, which ends the same stalls with a different
    // message.
    EXPECT_TRUE(got.error().IsCancelled());
  }
}

}  // namespace
}  // namespace ulvane::api
