#include "sys/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ulvane::sys {
namespace {

TEST(ParseHttpUrlTest, SplitsSchemeHostAndPort) {
  struct Case {
    std::string url;
    std::string scheme;
    std::string host;
    std::string port;
  };
  const std::vector<Case> cases = {
      {"http://example.com/api", "http", "example.com", "80"},
      {"https://example.com", "https", "example.com", "443"},
      {"HTTPS://Backup.Example.COM:8443/Prefix", "https", "backup.example.com", "8443"},
      {"http://agent:s3cret@example.com:8080/", "http", "example.com", "8080"},
      {"http://10.1.2.3/x", "http", "10.1.2.3", "80"},
      // An IPv6 literal loses its brackets and its zone, as addresses are compared without them.
      {"http://[2001:DB8::1]:8080/x", "http", "2001:db8::1", "8080"},
      {"https://[::1]/x", "https", "::1", "443"},
      {"http://[fe80::1%25eth0]/x", "http", "fe80::1", "80"},
  };
  for (const Case& c : cases) {
    auto parts = ParseHttpUrl(c.url);
    ASSERT_TRUE(parts) << c.url << ": " << parts.error().message();
    EXPECT_EQ(parts->scheme, c.scheme) << c.url;
    EXPECT_EQ(parts->host, c.host) << c.url;
    EXPECT_EQ(parts->port, c.port) << c.url;
  }
}

TEST(ParseHttpUrlTest, RefusesWhatCannotBeSentTo) {
  struct Case {
    std::string url;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "empty url"},
      {"ftp://example.com/x", R"(unsupported protocol scheme "ftp")"},
      {"example.com/api", "bad scheme"},
      {"http://example.com:65536/x", "port number was not a decimal number between 0 and 65535"},
      {"http://example.com:-1/x", "port number was not a decimal number between 0 and 65535"},
      {"http://example.com:8o/x", "port number was not a decimal number between 0 and 65535"},
      {"http://exa\tmple.com/", "invalid control character in URL"},
      {"http://example.com/\x1f", "invalid control character in URL"},
      {"http://example.com/\x7f", "invalid control character in URL"},
      // Without the check libcurl would read up to the NUL and send to example.com.
      {std::string("http://example.com\0.evil/", 25), "invalid control character in URL"},
  };
  for (const Case& c : cases) {
    auto parts = ParseHttpUrl(c.url);
    ASSERT_FALSE(parts) << c.url;
    EXPECT_EQ(parts.error().message(), c.message) << c.url;
  }
}

TEST(RedactedUrlTest, HidesOnlyThePassword) {
  struct Case {
    std::string url;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"https://agent:s3cret@example.com/x", "https://agent:***@example.com/x"},
      {"https://agent:p%40ss@example.com:8443/x?q=1", "https://agent:***@example.com:8443/x?q=1"},
      // Without a password the URL stays exactly as given, not as libcurl would rewrite it.
      {"https://agent@example.com/x", "https://agent@example.com/x"},
      {"HTTP://Example.COM/Path", "HTTP://Example.COM/Path"},
      // A URL that does not parse still loses its password.
      {"https://agent:s3cret@example.com:99999/x", "https://agent:***@example.com:99999/x"},
      {std::string("https://agent:s3cret@example.com\0.evil/", 39),
       std::string("https://agent:***@example.com\0.evil/", 36)},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactedUrl(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace ulvane::sys
