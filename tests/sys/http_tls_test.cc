#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "support/http_env.h"
#include "support/http_server.h"
#include "support/http_test_ca.h"
#include "support/temp_dir.h"
#include "sys/http.h"

namespace ulvane::sys {
namespace {

using namespace std::chrono_literals;
using testing::RawHttpServer;
using testing::TestHttpServer;
using Clock = std::chrono::steady_clock;

// The protocol names in the ALPN extension of a TLS ClientHello (RFC 8446 4.1.2 and RFC 7301),
// or nothing when `hello` is not a whole ClientHello record.
std::vector<std::string> AlpnOffered(std::string_view hello) {
  size_t at = 0;
  bool ok = true;
  const auto take = [&](size_t bytes) -> size_t {
    size_t value = 0;
    if (at + bytes > hello.size()) ok = false;
    for (size_t i = 0; ok && i < bytes; ++i)
      value = value << 8 | static_cast<unsigned char>(hello[at++]);
    return value;
  };
  const auto skip = [&](size_t bytes) {
    if (at + bytes > hello.size()) ok = false;
    at += bytes;
  };
  if (take(1) != 22) return {};  // handshake record
  skip(4);                       // version, length
  if (take(1) != 1) return {};   // ClientHello
  skip(3 + 2 + 32);              // length, version, random
  skip(take(1));                 // session id
  skip(take(2));                 // cipher suites
  skip(take(1));                 // compression methods
  const size_t extensions_end = take(2) + at;
  while (ok && at < extensions_end) {
    const size_t type = take(2);
    const size_t length = take(2);
    if (type != 16) {
      skip(length);
      continue;
    }
    std::vector<std::string> names;
    const size_t list_end = take(2) + at;
    while (ok && at < list_end) {
      const size_t name_length = take(1);
      if (at + name_length > hello.size()) return {};
      names.emplace_back(hello.substr(at, name_length));
      at += name_length;
    }
    return names;
  }
  return {};
}

// A TLS server whose certificate, for "localhost" only, comes from a throw-away authority that no
// system trust store knows. The machine's own trust variables are cleared for each test.
class HttpTlsTest : public ::testing::Test {
 protected:
  HttpTlsTest()
      : certs_(testing::MakeTestCertificates(dir_.path(), {"localhost"})),
        server_(certs_.server_cert, certs_.server_key) {}

  void SetUp() override {
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "HTTP_PROXY",
                             "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      env_.Unset(name);
    }
    server_.server().Post("/sync", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secure", "text/plain");
    });
    server_.Start();
  }

  HttpPostRequest Request(const std::string& url, base::Duration timeout = 10s) {
    HttpPostRequest request;
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = "{}";
    request.timeout = timeout;
    request.max_body = 1024;
    return request;
  }

  testing::ScopedEnv env_;
  base::Context ctx_;
  testing::TempDir dir_;
  testing::TestCertificates certs_;
  TestHttpServer server_;
};

TEST_F(HttpTlsTest, TrustsOnlyWhatTheTrustStoreVariablesName) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> env;
    std::string host;
    bool trusted;
    std::string reason = {};  // part of the error when not trusted
  };
  const std::vector<Case> cases = {
      {"SSL_CERT_FILE names the authority", {{"SSL_CERT_FILE", certs_.ca_cert}}, "localhost", true},
      {"SSL_CERT_DIR holds the authority", {{"SSL_CERT_DIR", certs_.ca_dir}}, "localhost", true},
      {"default trust store", {}, "localhost", false, "certificate problem"},
      {"system bundle named explicitly",
       {{"SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt"}},
       "localhost",
       false,
       "certificate problem"},
      {"CURL_CA_BUNDLE is not read",
       {{"CURL_CA_BUNDLE", certs_.ca_cert}},
       "localhost",
       false,
       "certificate problem"},
      {"host name not in the certificate",
       {{"SSL_CERT_FILE", certs_.ca_cert}},
       "127.0.0.1",
       false,
       "no alternative certificate subject name matches"},
      {"missing file",
       {{"SSL_CERT_FILE", dir_ / "missing.pem"}},
       "localhost",
       false,
       "error setting certificate file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::ScopedEnv env;
    for (const auto& [name, value] : c.env) env.Set(name, value);
    // A fresh client each time: a pooled connection would not be verified again.
    HttpClient client;
    const std::string url = server_.Url("/sync", c.host);
    auto response = client.Post(ctx_, Request(url));
    if (c.trusted) {
      ASSERT_TRUE(response) << response.error().message();
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, "secure");
    } else {
      ASSERT_FALSE(response);
      EXPECT_TRUE(response.error().message().starts_with("Post \"" + url + "\": "))
          << response.error().message();
      EXPECT_NE(response.error().message().find(c.reason), std::string::npos)
          << response.error().message();
      EXPECT_EQ(response.error().As<HttpBodyError>(), nullptr);
    }
  }
}

// A redirect from https to plain http on the same host would carry the bearer token in clear
// text: the header stays behind, while an https hop keeps it.
TEST_F(HttpTlsTest, TokenNeverFollowsAStepDownToPlainHttp) {
  env_.Set("SSL_CERT_FILE", certs_.ca_cert);
  RawHttpServer plain("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  const std::string plain_url = "http://localhost:" + std::to_string(plain.port()) + "/landing";
  server_.server().Post("/down", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", plain_url);
  });
  server_.server().Post("/up", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("hop")) {
      res.set_content(req.get_header_value("Authorization"), "text/plain");
      return;
    }
    res.status = 307;
    res.set_header("Location", server_.Url("/up?hop=1", "localhost"));
  });
  HttpClient client;
  for (const char* path : {"/down", "/up"}) {
    SCOPED_TRACE(path);
    HttpPostRequest request = Request(server_.Url(path, "localhost"));
    request.headers.push_back({"Authorization", "Bearer tls-only-token"});
    auto response = client.Post(ctx_, request);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->status, 200);
    if (std::string(path) == "/up") {
      EXPECT_EQ(response->body, "Bearer tls-only-token");
    }
  }
  const auto requests = plain.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Authorization"), nullptr);
  EXPECT_NE(requests[0].Header("Content-Type"), nullptr);  // the 307 repeated the POST itself
}

TEST_F(HttpTlsTest, OffersHttp2ByAlpn) {
  RawHttpServer silent("");
  HttpClientOptions options;
  options.tls_handshake_timeout = 200ms;
  HttpClient client(options);
  ASSERT_FALSE(
      client.Post(ctx_, Request("https://127.0.0.1:" + std::to_string(silent.port()) + "/sync")));
  const auto hellos = silent.first_bytes();
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(AlpnOffered(hellos[0]), (std::vector<std::string>{"h2", "http/1.1"}));
}

// A peer that accepts the TCP connection and then says nothing: the handshake has its own bound,
// and the exchange's time-out bounds it too.
TEST_F(HttpTlsTest, GivesUpOnAHandshakeThatNeverEnds) {
  struct Case {
    base::Duration handshake_limit;
    base::Duration timeout;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {300ms, 10s, "tls handshake timeout"},
      {10s, 300ms, "timeout exceeded while awaiting headers"},
  };
  RawHttpServer silent("");
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/sync";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    HttpClientOptions options;
    options.tls_handshake_timeout = c.handshake_limit;
    HttpClient client(options);
    const auto start = Clock::now();
    auto response = client.Post(ctx_, Request(url, c.timeout));
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "Post \"" + url + "\": " + c.reason);
    EXPECT_GE(elapsed, 290ms);
    EXPECT_LT(elapsed, 3s);
  }
}

// The largest duration is a valid setting that means "no practical limit": its deadline must
// saturate instead of wrapping around into the past and failing the exchange at once.
TEST_F(HttpTlsTest, TheLargestLimitsNeverCutAHandshakeShort) {
  env_.Set("SSL_CERT_FILE", certs_.ca_cert);
  const struct {
    base::Duration handshake_limit;
    base::Duration timeout;
  } cases[] = {
      {base::Duration::max(), 10s},
      {10s, base::Duration::max()},
      {base::Duration::max(), base::Duration::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.handshake_limit.count() << " " << c.timeout.count());
    HttpClientOptions options;
    options.tls_handshake_timeout = c.handshake_limit;
    HttpClient client(options);
    auto response = client.Post(ctx_, Request(server_.Url("/sync", "localhost"), c.timeout));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, "secure");
  }
}

}  // namespace
}  // namespace ulvane::sys
