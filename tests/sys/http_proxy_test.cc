/*
 * Checks how HttpClient picks a proxy from the environment. Each case sets variables, posts, and
 * tells a direct exchange from a proxied one by the body: "direct" from the real server, "proxied"
 * from the canned proxy reply. Each proxy's request count shows which proxy was used. SetUp unsets
 * every proxy variable before the client is built. Further tests check that loopback hosts never
 * go to a proxy, that HTTPS goes through a CONNECT tunnel, and that a refused tunnel becomes an
 * error.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "support/http_env.h"
#include "support/http_server.h"
#include "sys/http.h"

namespace ulvane::sys {
namespace {

using namespace std::chrono_literals;
using testing::RawHttpServer;
using testing::TestHttpServer;

// Content-Length 7 matches the seven bytes of "proxied", so the client reads exactly that body.
// Connection: close ends the exchange after it.
constexpr char kProxyReply[] =
    "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied";

// Both spellings of each variable are listed, so nothing from the surrounding environment can
// route a request. ALL_PROXY is included so that a case can show it is not read.
constexpr const char* kProxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                           "NO_PROXY",   "no_proxy",   "ALL_PROXY",   "all_proxy"};

// Two recording proxies that answer every request themselves, and a real server that a name only
// this client resolves (api.example.test) reaches, so that a direct connection is told apart
// from a proxied one without any loopback exemption at play.
class HttpProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variables are cleared before the client is created and before any case sets its own.
    for (const char* name : kProxyVariables) env_.Unset(name);
    server_.server().Post("/sync", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("direct", "text/plain");
    });
    server_.Start();
    HttpClientOptions options;
    options.resolve = {"api.example.test:" + std::to_string(server_.port()) + ":127.0.0.1"};
    client_.emplace(std::move(options));
  }

  std::string ProxyA() const { return "http://127.0.0.1:" + std::to_string(proxy_a_.port()); }
  std::string ProxyB() const { return "http://127.0.0.1:" + std::to_string(proxy_b_.port()); }
  std::string Port() const { return std::to_string(server_.port()); }

  // Every request is the same small JSON POST with a 10 s timeout and a 1024-byte body limit. This
  // client sends it to the given URL.
  base::Result<HttpResponse> Post(const std::string& url) {
    HttpPostRequest request;
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = "{}";
    request.timeout = 10s;
    request.max_body = 1024;
    return client_->Post(ctx_, request);
  }

  testing::ScopedEnv env_;
  base::Context ctx_;
  // Both proxies send the same reply to anything. Which one was used is told only by its request
  // count, never by the body.
  RawHttpServer proxy_a_{kProxyReply};
  RawHttpServer proxy_b_{kProxyReply};
  TestHttpServer server_;
  std::optional<HttpClient> client_;
};

TEST_F(HttpProxyTest, ChoosesTheProxyFromTheEnvironment) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> env;  // "{A}", "{B}" and "{PORT}" replaced
    std::string url;
    char via;  // 'A', 'B' or 'D' for direct
  };
  // backend.test has no resolve entry, so those URLs can only succeed through a proxy. The
  // api.example.test URLs reach the real server when sent directly.
  const std::vector<Case> cases = {
      {"upper case", {{"HTTP_PROXY", "{A}"}}, "http://backend.test/sync", 'A'},
      {"lower case", {{"http_proxy", "{B}"}}, "http://backend.test/sync", 'B'},
      {"upper before lower",
       {{"HTTP_PROXY", "{A}"}, {"http_proxy", "{B}"}},
       "http://backend.test/sync",
       'A'},
      {"empty upper falls back",
       {{"HTTP_PROXY", ""}, {"http_proxy", "{B}"}},
       "http://backend.test/sync",
       'B'},
      {"without scheme", {{"HTTP_PROXY", "127.0.0.1:{PORT_A}"}}, "http://backend.test/sync", 'A'},
      {"https proxy is not for http",
       {{"HTTPS_PROXY", "{B}"}},
       "http://api.example.test:{PORT}/sync",
       'D'},
      {"both set, http url",
       {{"HTTP_PROXY", "{A}"}, {"HTTPS_PROXY", "{B}"}},
       "http://backend.test/sync",
       'A'},
      {"ALL_PROXY is not read",
       {{"ALL_PROXY", "{A}"}, {"all_proxy", "{A}"}},
       "http://api.example.test:{PORT}/sync",
       'D'},
      {"no proxy at all", {}, "http://api.example.test:{PORT}/sync", 'D'},
      {"NO_PROXY domain",
       {{"HTTP_PROXY", "{A}"}, {"NO_PROXY", "example.test"}},
       "http://api.example.test:{PORT}/sync",
       'D'},
      {"NO_PROXY exact name",
       {{"HTTP_PROXY", "{A}"}, {"NO_PROXY", "other.test, api.example.test"}},
       "http://api.example.test:{PORT}/sync",
       'D'},
      {"NO_PROXY leading dot",
       {{"HTTP_PROXY", "{A}"}, {"NO_PROXY", ".example.test"}},
       "http://api.example.test:{PORT}/sync",
       'D'},
      {"NO_PROXY wildcard domain",
       {{"HTTP_PROXY", "{A}"}, {"NO_PROXY", "*.example.test"}},
       "http://api.example.test:{PORT}/sync",
       'D'},
      {"NO_PROXY star",
       {{"HTTP_PROXY", "{A}"}, {"NO_PROXY", "*"}},
       "http://api.example.test:{PORT}/sync",
       'D'},
      {"NO_PROXY any case",
       {{"HTTP_PROXY", "{A}"}, {"NO_PROXY", "API.Example.TEST"}},
       "http://api.example.test:{PORT}/sync",
       'D'},
      {"NO_PROXY with the port",
       {{"HTTP_PROXY", "{A}"}, {"NO_PROXY", "api.example.test:{PORT}"}},
       "http://api.example.test:{PORT}/sync",
       'D'},
      {"NO_PROXY lower case",
       {{"HTTP_PROXY", "{A}"}, {"no_proxy", "example.test"}},
       "http://api.example.test:{PORT}/sync",
       'D'},
      {"NO_PROXY upper before lower",
       {{"HTTP_PROXY", "{A}"}, {"NO_PROXY", "other.test"}, {"no_proxy", "example.test"}},
       "http://api.example.test:{PORT}/sync",
       'A'},
      {"NO_PROXY another port",
       {{"HTTP_PROXY", "{A}"}, {"NO_PROXY", "api.example.test:1"}},
       "http://api.example.test:{PORT}/sync",
       'A'},
      {"NO_PROXY not a dot boundary",
       {{"HTTP_PROXY", "{A}"}, {"NO_PROXY", "le.test"}},
       "http://api.example.test:{PORT}/sync",
       'A'},
      {"NO_PROXY subdomains only",
       {{"HTTP_PROXY", "{A}"}, {"NO_PROXY", ".api.example.test"}},
       "http://api.example.test:{PORT}/sync",
       'A'},
      {"NO_PROXY address range",
       {{"HTTP_PROXY", "{A}"}, {"NO_PROXY", "10.0.0.0/8,192.168.1.1"}},
       "http://api.example.test:{PORT}/sync",
       'A'},
      {"loopback address", {{"HTTP_PROXY", "{A}"}}, "http://127.0.0.1:{PORT}/sync", 'D'},
      {"localhost",
       {{"HTTP_PROXY", "{A}"}, {"http_proxy", "{B}"}},
       "http://localhost:{PORT}/sync",
       'D'},
      {"localhost in capitals", {{"HTTP_PROXY", "{A}"}}, "http://LOCALHOST:{PORT}/sync", 'D'},
      {"name under localhost", {{"HTTP_PROXY", "{A}"}}, "http://api.localhost:{PORT}/sync", 'D'},
  };
  const auto expand = [&](std::string text) {
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"{A}", ProxyA()},
             {"{B}", ProxyB()},
             {"{PORT_A}", std::to_string(proxy_a_.port())},
             {"{PORT}", Port()}}) {
      for (size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    }
    return text;
  };
  // The proxies live across all cases, so their counts only grow. Each case expects exactly one
  // more request at the chosen proxy and none at the other.
  size_t seen_a = 0;
  size_t seen_b = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Later cases rely on this case's variables being gone once env is destroyed. For example, "no
    // proxy at all" expects a direct reply after earlier cases set HTTP_PROXY.
    testing::ScopedEnv env;
    for (const auto& [name, value] : c.env) env.Set(name, expand(value));
    const std::string url = expand(c.url);
    auto response = Post(url);
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, c.via == 'D' ? "direct" : "proxied");
    const auto a = proxy_a_.requests();
    const auto b = proxy_b_.requests();
    EXPECT_EQ(a.size(), seen_a + (c.via == 'A' ? 1 : 0));
    EXPECT_EQ(b.size(), seen_b + (c.via == 'B' ? 1 : 0));
    const auto& proxied = c.via == 'A' ? a : b;
    if (c.via != 'D' && !proxied.empty()) {
      EXPECT_EQ(proxied.back().request_line, "POST " + url + " HTTP/1.1");
    }
    seen_a = a.size();
    seen_b = b.size();
  }
}

// Nothing listens at these addresses: the exchange fails, and no proxy saw it.
TEST_F(HttpProxyTest, NeverSendsLoopbackAddressesToTheProxy) {
  // Both schemes have a proxy set, so the https URL also has one available to refuse.
  env_.Set("HTTP_PROXY", ProxyA());
  env_.Set("HTTPS_PROXY", ProxyA());
  for (const std::string& url :
       {"http://127.0.0.2:" + Port() + "/sync", "http://127.255.255.254:" + Port() + "/sync",
        "http://[::1]:" + Port() + "/sync", "https://[::1]:" + Port() + "/sync",
        "http://[::ffff:127.0.0.2]:" + Port() + "/sync"}) {
    SCOPED_TRACE(url);
    auto response = Post(url);
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().message().starts_with("Post \"" + url + "\": "))
        << response.error().message();
  }
  // The count covers all five URLs.
  EXPECT_EQ(proxy_a_.connections(), 0u);
}

TEST_F(HttpProxyTest, TunnelsHttpsThroughHttpsProxy) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    const RawHttpServer* proxy;
  };
  // In order: HTTPS_PROXY is used over HTTP_PROXY for an https URL; upper case is used over lower
  // case; lower case is used when alone.
  const std::vector<Case> cases = {
      {{{"HTTPS_PROXY", ProxyA()}, {"HTTP_PROXY", ProxyB()}}, &proxy_a_},
      {{{"HTTPS_PROXY", ProxyB()}, {"https_proxy", ProxyA()}}, &proxy_b_},
      {{{"https_proxy", ProxyA()}}, &proxy_a_},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv env;
    for (const auto& [name, value] : c.env) env.Set(name, value);
    // The count is taken before the request because the proxies persist across cases and across
    // tests in the fixture.
    const size_t before = c.proxy->requests().size();
    // The proxy answers the CONNECT with a plain 200 and closes: the exchange fails in the TLS
    // handshake, after the proxy has seen where it was asked to connect.
    auto response = Post("https://backend.test/sync");
    ASSERT_FALSE(response);
    const auto requests = c.proxy->requests();
    ASSERT_EQ(requests.size(), before + 1);
    // The URL names no port, so the tunnel target carries the https default, 443.
    EXPECT_EQ(requests.back().request_line, "CONNECT backend.test:443 HTTP/1.1");
  }
}

TEST_F(HttpProxyTest, RefusedTunnelIsAnErrorBeforeTheAnswer) {
  // This proxy refuses the CONNECT with 403, so no tunnel is opened.
  RawHttpServer refusing(
      "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  env_.Set("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(refusing.port()));
  auto response = Post("https://backend.test/sync");
  ASSERT_FALSE(response);
  // The failure is not reported as an HttpBodyError. It comes before any answer to the POST, and
  // the proxy's 403 shows up only in the message text.
  EXPECT_EQ(response.error().As<HttpBodyError>(), nullptr);
  EXPECT_TRUE(response.error().message().starts_with("Post \"https://backend.test/sync\": "))
      << response.error().message();
  EXPECT_NE(response.error().message().find("403"), std::string::npos)
      << response.error().message();
}

}  // namespace
}  // namespace ulvane::sys
