#include "base/log_text.h"

#include <gtest/gtest.h>

#include <string>

#include "base/quote.h"

namespace ulvane::base {
namespace {

const std::string kEllipsis = "\u2026";

TEST(LogTextTest, EscapesWhatCouldEndTheLineOrReachTheTerminal) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"database down", "database down"},
      {"a\nulvane-backup-agent: forged", R"(a\nulvane-backup-agent: forged)"},
      {"\r\t\a\b\f\v", R"(\r\t\a\b\f\v)"},
      {"\x1b[2J\x1b]0;title\x07", R"(\x1b[2J\x1b]0;title\a)"},
      {std::string("nul\0byte", 8), R"(nul\x00byte)"},
      {"\x7f", R"(\x7f)"},
      {"\xc2\x9b"
       "31m",
       R"(\u009b31m)"},  // the one-byte CSI of C1
      {"bad \xff\xfe utf-8 \xc3", R"(bad \xff\xfe utf-8 \xc3)"},
      {"line\xe2\x80\xa8separator", R"(line\u2028separator)"},
      {"\xe2\x80\xae"
       "desrever",
       R"(\u202edesrever)"},  // bidirectional override
      // Quoted names inside error texts keep their form; printable non-ASCII stays.
      {R"(stat "/srv/a\nb": no such file)", R"(stat "/srv/a\nb": no such file)"},
      {"B\xc3\xbcro \xe2\x80\x94 ok \xe2\x80\xa6", "B\xc3\xbcro \xe2\x80\x94 ok \xe2\x80\xa6"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogText(c.in), c.want) << Quote(c.in);
}

TEST(LogTextTest, CutsAtTheLimitOnACharacterBoundary) {
  const std::string a1022(1022, 'a'), a1023(1023, 'a'), a1024(1024, 'a');
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"exactly the limit", a1024, a1024},
      {"one byte over", a1024 + "b", a1024 + kEllipsis},
      {"far over", a1024 + std::string(5000, 'b'), a1024 + kEllipsis},
      {"two-byte character at the limit", a1022 + "\xc3\xa9", a1022 + "\xc3\xa9"},
      {"two-byte character straddling the cut", a1023 + "\xc3\xa9", a1023 + kEllipsis},
      {"three-byte character straddling the cut", a1022 + "\xe2\x82\xac", a1022 + kEllipsis},
      {"four-byte character straddling the cut", a1022 + "\xf0\x9f\x98\x80", a1022 + kEllipsis},
      {"three-byte character after the cut", a1024 + "\xe2\x82\xac", a1024 + kEllipsis},
      // The limit counts escaped bytes: 1020 + 2 * 2 = 1024 fits, one more escape does not.
      {"escapes up to the limit", std::string(1020, 'a') + "\n\n",
       std::string(1020, 'a') + "\\n\\n"},
      {"escapes beyond the limit", std::string(1020, 'a') + "\n\n\n",
       std::string(1020, 'a') + "\\n\\n" + kEllipsis},
      {"input shorter than the limit escaping beyond it", std::string(300, '\x01'),
       [] {
         std::string s;
         for (int i = 0; i < 256; ++i) s += "\\x01";
         return s + kEllipsis;
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(LogText(c.in), c.want) << c.name;
}

TEST(RedactUrlPasswordTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://admin:s3cret@host", "http://admin:***@host"},
      {"https://admin:s3cret@host:8443/ulvane?x=1#f", "https://admin:***@host:8443/ulvane?x=1#f"},
      {"http://host", "http://host"},
      {"http://host:8080/path", "http://host:8080/path"},
      {"http://admin@host:8080", "http://admin@host:8080"},       // user only
      {"http://host/a:b@c", "http://host/a:b@c"},                 // '@' in the path
      {"http://host?u=a:b@c", "http://host?u=a:b@c"},             // and in the query
      {"http://host#a:b@c", "http://host#a:b@c"},                 // and in the fragment
      {"http://admin:pa:ss:word@host", "http://admin:***@host"},  // ':' in the password
      {"http://admin:p@ss@host/x", "http://admin:***@host/x"},    // the last '@' ends it
      {"http://admin:@host", "http://admin:***@host"},
      {"http://:s3cret@host", "http://:***@host"},
      {"http://admin:s3cret@[::1]:80/", "http://admin:***@[::1]:80/"},
      {"http://admin@[::1]:80/", "http://admin@[::1]:80/"},
      {"admin:s3cret@host", "admin:s3cret@host"},  // no scheme: no authority to find
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrlPassword(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ulvane::base
