#include "base/path.h"

#include <gtest/gtest.h>

#include "base/quote.h"

namespace ulvane::base {
namespace {

TEST(CleanPathTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/def/", "abc/def"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"./a/", "a"},
      {"/srv/borg/", "/srv/borg"},
      {"/srv/borg/web-01", "/srv/borg/web-01"},
      {"/srv/borg/../x", "/srv/x"},
      {"/srv//borg/", "/srv/borg"},
      {"/..", "/"},
      {"/../x", "/x"},
      {"..", ".."},
      {"../..", "../.."},
      {"../x/..", ".."},
      {"a/..", "."},
      {"a/../..", ".."},
      {"a/../../x", "../x"},
      {"abc/def/../../..", ".."},
      {"...", "..."},
      {".../..", "."},
      {"..a/b", "..a/b"},
      {"a/.b/..c", "a/.b/..c"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << base::Quote(c.in);
}

}  // namespace
}  // namespace ulvane::base
