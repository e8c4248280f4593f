/*
 * Tests ProxyFor, which picks a proxy for a parsed URL from the environment and returns an empty
 * string for a direct connection. ProxyForUrl clears all six proxy variables, sets those of the
 * case, parses the URL with ParseHttpUrl and asks ProxyFor. As a result, nothing from the test
 * process's own environment enters a case. The tables cover three areas: NO_PROXY matching of
 * names, IPv4 and IPv6 addresses, ranges and ports; loopback targets that are always direct; and
 * which variable wins between the upper and lower case spellings.
 */
#include "sys/proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/http_env.h"
#include "sys/url.h"

namespace ulvane::sys {
namespace {

// Each scheme gets its own proxy, so a result shows which variable was read. These values are only
// ever compared as strings.
constexpr char kHttpProxy[] = "http://http-proxy.test:3128";
constexpr char kHttpsProxy[] = "http://https-proxy.test:3128";

// Both spellings of every variable ProxyFor may read, cleared before each case so that an unset
// one stays unset.
constexpr const char* kProxyVariables[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                           "https_proxy", "NO_PROXY",   "no_proxy"};

// The decision for `url` with `env` set and every other proxy variable unset.
std::string ProxyForUrl(const std::vector<std::pair<std::string, std::string>>& env,
                        const std::string& url) {
  // scoped lives until the function returns, so the values set below hold while ProxyFor runs.
  testing::ScopedEnv scoped;
  for (const char* name : kProxyVariables) scoped.Unset(name);
  for (const auto& [name, value] : env) scoped.Set(name, value);
  auto parts = ParseHttpUrl(url);
  EXPECT_TRUE(parts) << url << ": " << parts.error().message();
  // A URL that fails to parse has already been recorded as a failure, and "<unparsed>" matches no
  // expected value, so its comparison fails as well.
  return parts ? ProxyFor(*parts) : "<unparsed>";
}

TEST(ProxyForTest, NoProxyExemptsNamesDomainsAddressesAndRanges) {
  struct Case {
    std::string no_proxy;
    std::string url;
    bool direct;
  };
  const std::vector<Case> cases = {
      // Names: the name itself and its subdomains, never a longer name ending the same way.
      {"api.example.com", "http://api.example.com/x", true},
      {"api.example.com", "http://v2.api.example.com/x", true},
      {"api.example.com", "http://example.com/x", false},
      {"example.com", "http://api.example.com/x", true},
      {"example.com", "http://badexample.com/x", false},
      {"example.com", "http://example.com.evil.test/x", false},
      // A leading dot or "*." keeps the subdomains and leaves the name itself to the proxy.
      {".example.com", "http://api.example.com/x", true},
      {".example.com", "http://example.com/x", false},
      {"*.example.com", "http://api.example.com/x", true},
      {"*.example.com", "http://example.com/x", false},
      {"*", "https://anything.test/x", true},
      {"*", "http://203.0.113.9/x", true},
      // Entries are trimmed, compared without case, and any one of the list may match.
      {" other.test ,\tAPI.Example.COM ", "http://api.example.com/x", true},
      {"other.test,,", "http://api.example.com/x", false},
      {"example.com", "http://API.EXAMPLE.COM/x", true},
      // IPv4 addresses and ranges.
      {"10.1.2.3", "http://10.1.2.3/x", true},
      {"10.1.2.3", "http://10.1.2.4/x", false},
      {"10.0.0.0/8", "http://10.200.3.4/x", true},
      {"10.0.0.0/8", "http://11.0.0.1/x", false},
      {"192.168.5.0/24", "http://192.168.5.77/x", true},
      {"192.168.5.0/24", "http://192.168.6.77/x", false},
      {"192.168.5.7/32", "http://192.168.5.7/x", true},
      {"192.168.5.7/32", "http://192.168.5.6/x", false},
      {"0.0.0.0/0", "http://203.0.113.9/x", true},
      {"0.0.0.0/0", "http://[2001:db8::1]/x", false},
      {"10.0.0.0/33", "http://10.1.2.3/x", false},
      // An IPv4 address written as IPv6 is that IPv4 address.
      {"10.0.0.0/8", "http://[::ffff:10.9.8.7]/x", true},
      {"10.9.8.7", "http://[::ffff:10.9.8.7]/x", true},
      // IPv6 addresses and ranges, with or without brackets.
      {"2001:db8::1", "http://[2001:db8::1]/x", true},
      {"[2001:db8::1]", "http://[2001:DB8:0::1]/x", true},
      {"2001:db8::1", "http://[2001:db8::2]/x", false},
      {"2001:db8::/32", "http://[2001:db8:ffff::5]/x", true},
      {"2001:db8::/32", "http://[2001:db9::1]/x", false},
      {"2001:db8::/32", "http://10.1.2.3/x", false},
      // Nothing is resolved: a name never matches an address entry or a range, even one it
      // spells out.
      {"10.0.0.0/8", "http://10.0.0.8.nip.example/x", false},
      {"10.1.2.3", "http://10.1.2.3.example/x", false},
      {"example.com/8", "http://example.com/x", false},
      // A port in the entry limits it to that port, the scheme's default counting as named.
      {"api.example.com:8443", "https://api.example.com:8443/x", true},
      {"api.example.com:8443", "https://api.example.com/x", false},
      {"api.example.com:443", "https://api.example.com/x", true},
      {"10.1.2.3:80", "http://10.1.2.3/x", true},
      {"10.1.2.3:8080", "http://10.1.2.3/x", false},
      {"[2001:db8::1]:8080", "http://[2001:db8::1]:8080/x", true},
      {"[2001:db8::1]:8080", "http://[2001:db8::1]/x", false},
  };
  for (const Case& c : cases) {
    // Only an https URL expects HTTPS_PROXY; every other case expects HTTP_PROXY.
    const std::string scheme_proxy = c.url.starts_with("https:") ? kHttpsProxy : kHttpProxy;
    // Both proxies are always set, so a non-empty result can only mean the NO_PROXY entry did not
    // match.
    EXPECT_EQ(
        ProxyForUrl(
            {{"HTTP_PROXY", kHttpProxy}, {"HTTPS_PROXY", kHttpsProxy}, {"NO_PROXY", c.no_proxy}},
            c.url),
        c.direct ? "" : scheme_proxy)
        << "NO_PROXY=" << c.no_proxy << " url=" << c.url;
  }
}

TEST(ProxyForTest, LoopbackTargetsAreNeverProxied) {
  struct Case {
    std::string url;
    bool direct;
  };
  const std::vector<Case> cases = {
      {"http://localhost:8080/x", true},
      {"http://LOCALHOST/x", true},
      {"http://localhost./x", true},
      {"http://api.localhost/x", true},
      {"https://a.b.localhost:8443/x", true},
      {"http://127.0.0.1/x", true},
      {"http://127.200.3.4/x", true},
      {"http://[::1]:8080/x", true},
      {"http://[::ffff:127.0.0.1]/x", true},
      // Names and addresses that only resemble loopback go through the proxy.
      {"http://localhost.example.com/x", false},
      {"http://notlocalhost/x", false},
      {"http://128.0.0.1/x", false},
      {"http://[::2]/x", false},
  };
  for (const Case& c : cases) {
    // No NO_PROXY is set here, so any direct result comes from the loopback rule alone.
    EXPECT_EQ(ProxyForUrl({{"HTTP_PROXY", kHttpProxy}, {"HTTPS_PROXY", kHttpsProxy}}, c.url),
              c.direct ? "" : (c.url.starts_with("https:") ? kHttpsProxy : kHttpProxy))
        << c.url;
  }
}

TEST(ProxyForTest, ReadsTheSchemesVariableUpperCaseFirst) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    std::string proxy;
  };
  // An empty variable counts as unset and passes the choice to its lower case spelling. A
  // non-empty NO_PROXY replaces no_proxy entirely: NO_PROXY=other.test wins over
  // no_proxy=api.example.com, so that request still goes through the proxy.
  const std::vector<Case> cases = {
      {"none set", {}, "https://api.example.com/", ""},
      {"https uses HTTPS_PROXY",
       {{"HTTPS_PROXY", "http://a:1"}, {"HTTP_PROXY", "http://b:1"}},
       "https://api.example.com/",
       "http://a:1"},
      {"http uses HTTP_PROXY",
       {{"HTTPS_PROXY", "http://a:1"}, {"HTTP_PROXY", "http://b:1"}},
       "http://api.example.com/",
       "http://b:1"},
      {"http ignores HTTPS_PROXY", {{"HTTPS_PROXY", "http://a:1"}}, "http://api.example.com/", ""},
      {"https ignores HTTP_PROXY", {{"HTTP_PROXY", "http://b:1"}}, "https://api.example.com/", ""},
      {"upper before lower",
       {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:1"}},
       "https://api.example.com/",
       "http://upper:1"},
      {"lower alone",
       {{"http_proxy", "http://lower:1"}},
       "http://api.example.com/",
       "http://lower:1"},
      {"empty upper counts as unset",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower:1"}},
       "https://api.example.com/",
       "http://lower:1"},
      {"NO_PROXY before no_proxy",
       {{"HTTPS_PROXY", "http://a:1"}, {"NO_PROXY", "other.test"}, {"no_proxy", "api.example.com"}},
       "https://api.example.com/",
       "http://a:1"},
      {"no_proxy alone",
       {{"HTTPS_PROXY", "http://a:1"}, {"no_proxy", "api.example.com"}},
       "https://api.example.com/",
       ""},
      {"empty NO_PROXY falls to no_proxy",
       {{"HTTPS_PROXY", "http://a:1"}, {"NO_PROXY", ""}, {"no_proxy", "10.0.0.0/8"}},
       "https://10.1.2.3/",
       ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ProxyForUrl(c.env, c.url), c.proxy) << c.name;
}

}  // namespace
}  // namespace ulvane::sys
