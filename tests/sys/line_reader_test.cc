/*
 * Tests how LineReader opens files: OpenAt takes a single entry name inside a directory from
 * OpenDirectory, and Open takes a full path. Each reader is drained through AllLines, which calls
 * Next until it returns nothing. The cases check three things. Mixed line endings come back as
 * bare lines. A FIFO with no writer neither blocks nor yields data. Links, names that leave the
 * directory, empty names and names holding a NUL byte are refused with the errno and message
 * shown.
 */
#include "sys/line_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "sys/walk.h"

namespace ulvane::sys {
namespace {

using ::testing::ElementsAre;
using ulvane::testing::TempDir;
using ulvane::testing::WriteFile;

// Next returning an empty optional ends the loop, so a reader already at its end gives an empty
// vector.
std::vector<std::string> AllLines(LineReader& reader) {
  std::vector<std::string> lines;
  while (auto line = reader.Next()) lines.emplace_back(*line);
  return lines;
}

TEST(LineReaderTest, OpenAtReadsAnEntryButNeverThroughALink) {
  TempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "dir").c_str(), 0755), 0);
  // "\r\n", "\n" and a last line without a newline must all come back as bare lines: "one", "two",
  // "three".
  WriteFile(tmp / "dir/text", "one\r\ntwo\nthree");
  WriteFile(tmp / "outside", "secret\n");
  // The link leads out of dir to a file holding "secret", so opening it through OpenAt must fail
  // rather than read that content.
  ASSERT_EQ(::symlink("../outside", (tmp / "dir/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp / "dir/fifo").c_str(), 0600), 0);
  auto dir = OpenDirectory(tmp / "dir");
  ASSERT_TRUE(dir.has_value()) << dir.error().message();

  auto text = LineReader::OpenAt(*dir, "text", 64);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_THAT(AllLines(*text), ElementsAre("one", "two", "three"));

  // A FIFO nobody writes to opens at once and reads as empty instead of hanging.
  auto fifo = LineReader::OpenAt(*dir, "fifo", 64);
  ASSERT_TRUE(fifo.has_value()) << fifo.error().message();
  EXPECT_EQ(fifo->Next(), std::nullopt);

  // Each refused name is paired with its errno and exact message. The message quotes the name and
  // spells an embedded NUL as "\x00", so the byte stays visible in the text.
  const struct {
    std::string name;
    int code;
    std::string message;
  } failures[] = {
      {"link", ELOOP, "open \"link\": too many levels of symbolic links"},
      {"missing", ENOENT, "open \"missing\": no such file or directory"},
      {"../outside", EINVAL, "open \"../outside\": invalid argument"},
      {"..", EINVAL, "open \"..\": invalid argument"},
      {"", EINVAL, "open \"\": invalid argument"},
      {std::string("text\0/x", 7), EINVAL, "open \"text\\x00/x\": invalid argument"},
  };
  for (const auto& c : failures) {
    // Labels any failure in this iteration with the case's expected message.
    SCOPED_TRACE(c.message);
    auto reader = LineReader::OpenAt(*dir, c.name, 64);
    ASSERT_FALSE(reader.has_value());
    EXPECT_TRUE(reader.error().IsErrno(c.code));
    EXPECT_EQ(reader.error().message(), c.message);
  }
}

TEST(LineReaderTest, OpenRefusesAPathHoldingANulByte) {
  TempDir tmp;
  WriteFile(tmp / "text", "would be read\n");
  // The kernel would open "text" itself.
  const std::string path = tmp / std::string("text\0/x", 7);
  auto reader = LineReader::Open(path, 64);
  ASSERT_FALSE(reader.has_value());
  EXPECT_TRUE(reader.error().IsErrno(EINVAL));
  EXPECT_EQ(reader.error().message(), "open \"" + tmp.path() + "/text\\x00/x\": invalid argument");

  // The same file opened by a path without the NUL reads normally, so the refusal above comes from
  // the NUL byte alone.
  auto plain = LineReader::Open(tmp / "text", 64);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_THAT(AllLines(*plain), ElementsAre("would be read"));
}

}  // namespace
}  // namespace ulvane::sys
