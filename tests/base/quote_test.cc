#include "base/quote.h"

#include <gtest/gtest.h>

namespace ulvane::base {
namespace {

TEST(QuoteTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"ok\xc3", R"("ok\xc3")"},              // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"B\xc3\xbcro", "\"B\xc3\xbcro\""},     // printable non-ASCII stays
      {"\xc2\xa0", R"("\u00a0")"},            // no-break space
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use, plane 15
      {"..", R"("..")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(TrimUnicodeSpaceTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  ssh-ed25519 AAA c \n", "ssh-ed25519 AAA c"},
      {"\xe3\x80\x80x\xc2\x85", "x"},  // ideographic space, NEL
      {"\t\v\f\r\n", ""},
      {"\xff x \xff", "\xff x \xff"},  // invalid bytes are not space
      {"x\xe2\x80", "x\xe2\x80"},      // truncated tail stays
  };
  for (const auto& c : cases) EXPECT_EQ(TrimUnicodeSpace(c.in), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace ulvane::base
