// Severity prefixes appear exactly when standard error is the stream JOURNAL_STREAM names: the
// journal reads them as priorities, anywhere else they would corrupt the log.
#include "sys/journal_stream.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.h"

namespace ulvane::sys {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Spells a file's identity the way JOURNAL_STREAM does: st_dev and st_ino in decimal, joined by a
// colon. A failed stat is recorded as a non-fatal failure, and the function still returns a
// string.
std::string IdentityOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return fmt::format("{}:{}", st.st_dev, st.st_ino);
}

TEST(LogWriterTest, PrefixesSeveritiesOnlyOnTheNamedStream) {
  TempDir dir;
  const std::string log = dir / "stderr";
  WriteFile(log, "");
  // This file gives a second inode on the same device, for the case that must not match.
  WriteFile(dir / "other", "");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  const std::string self = IdentityOf(log);
  // Device and inode are also kept apart, so the malformed cases can splice them: "dev:", ":ino",
  // or the two numbers glued without a colon.
  const std::string device = std::to_string(st.st_dev), inode = std::to_string(st.st_ino);

  // The file must hold exactly this when the writer does not treat the descriptor as the journal:
  // each line unchanged.
  const std::string plain =
      "ulvane-backup-agent: poll failed: http 500\n"
      "ulvane-backup-agent: token rejected by server (http 401)\n"
      "ulvane-backup-agent: created 2 repository directories\n"
      "ulvane-backup-agent: starting: server=x\n"
      "Usage:\n";
  // On the journal, each WriteLine gains the syslog priority of its severity: error 3, warning 4,
  // notice 5, info 6. Write adds nothing, so "Usage:" stays bare.
  const std::string prefixed =
      "<3>ulvane-backup-agent: poll failed: http 500\n"
      "<4>ulvane-backup-agent: token rejected by server (http 401)\n"
      "<5>ulvane-backup-agent: created 2 repository directories\n"
      "<6>ulvane-backup-agent: starting: server=x\n"
      "Usage:\n";
  // Only the exact "dev:ino" of the log file itself is the journal. Every loose spelling must be
  // rejected rather than parsed leniently: extra text, a sign, a space, a third field, or a device
  // number too large for 64 bits.
  struct Case {
    std::string name;
    std::string journal_stream;
    bool journal;
  } cases[] = {
      {"unset", "", false},
      {"names the descriptor's file", self, true},
      {"names another file on the same device", IdentityOf(dir / "other"), false},
      {"another device, same inode", std::to_string(st.st_dev + 1) + ":" + inode, false},
      {"garbage", "journal", false},
      {"device only", device + ":", false},
      {"inode only", ":" + inode, false},
      {"no colon", device + inode, false},
      {"trailing text", self + "x", false},
      {"a third number", self + ":0", false},
      {"leading space", " " + self, false},
      {"sign", "+" + self, false},
      {"device beyond 64 bits", "184467440737095516160:" + inode, false},
  };
  for (const auto& c : cases) {
    // O_TRUNC empties the file on each pass, so the comparison sees only this case's output.
    const int fd = ::open(log.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto journal = IsJournalStream(fd, c.journal_stream);
    // The identity check itself must succeed here; only its answer varies between cases.
    ASSERT_TRUE(journal) << c.name << ": " << journal.error().message();
    EXPECT_EQ(*journal, c.journal) << c.name;
    {
      // The writer's scope ends before the descriptor is closed and the file is read back.
      LogWriter writer(fd, c.journal_stream);
      EXPECT_EQ(writer.journal(), c.journal) << c.name;
      writer.WriteLine(base::Severity::kError, "ulvane-backup-agent: poll failed: http 500\n");
      writer.WriteLine(base::Severity::kWarning,
                       "ulvane-backup-agent: token rejected by server (http 401)\n");
      writer.WriteLine(base::Severity::kNotice,
                       "ulvane-backup-agent: created 2 repository directories\n");
      writer.WriteLine(base::Severity::kInfo, "ulvane-backup-agent: starting: server=x\n");
      writer.Write("Usage:\n");
    }
    ::close(fd);
    EXPECT_EQ(ReadFile(log), c.journal ? prefixed : plain) << c.name;
  }
}

// A descriptor that cannot be examined is an error for the caller to see, with its errno, and
// never taken for the journal.
TEST(LogWriterTest, ClosedDescriptorIsNotTheJournal) {
  TempDir dir;
  const std::string log = dir / "stderr";
  WriteFile(log, "");
  const std::string self = IdentityOf(log);
  const int fd = ::open(log.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // After the close, fd no longer names an open file, so the fstat inside IsJournalStream fails
  // with EBADF even though self names the right file.
  ASSERT_EQ(::close(fd), 0);
  const auto journal = IsJournalStream(fd, self);
  ASSERT_FALSE(journal);
  EXPECT_TRUE(journal.error().IsErrno(EBADF)) << journal.error().message();
  EXPECT_EQ(journal.error().message(), "fstat: bad file descriptor");
  // The constructor returns no error, so a descriptor that cannot be examined must leave the
  // writer in plain mode.
  EXPECT_FALSE(LogWriter(fd, self).journal());
}

}  // namespace
}  // namespace ulvane::sys
