/*
 * Checks Hostname and StatFilesystem against readings taken outside the code under test: the
 * kernel's hostname file, and the `stat -f` command run through popen on a fresh temporary
 * directory. The error test checks the errno kind and the exact message for a missing path and for
 * a path with an embedded NUL.
 */
#include "sys/fs_info.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace ulvane::sys {
namespace {

using ulvane::testing::TempDir;

TEST(FsInfoTest, HostnameIsTheKernelsNodeName) {
  auto name = Hostname();
  ASSERT_TRUE(name.has_value()) << name.error().message();
  std::string kernel = ulvane::testing::ReadFile("/proc/sys/kernel/hostname");
  while (!kernel.empty() && kernel.back() == '\n') kernel.pop_back();
  EXPECT_EQ(*name, kernel);
  EXPECT_FALSE(name->empty());
}

// Compares with coreutils' own statfs reading: %s is f_bsize, %b f_blocks, %a f_bavail.
TEST(FsInfoTest, StatFilesystemGivesBlockSizeTotalAndUnprivilegedAvailable) {
  TempDir tmp;
  const std::string command = "stat -f --format='%s %b %a' " + tmp.path();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
  // pclose gives 0 only when the command exited with status 0, so a failing `stat` fails here
  // rather than being compared as zeros.
  ASSERT_EQ(::pclose(pipe), 0);
  std::istringstream fields(line);
  int64_t block_size = 0, total = 0, available = 0;
  fields >> block_size >> total >> available;

  auto stats = StatFilesystem(tmp.path());
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  EXPECT_EQ(stats->block_size, block_size);
  EXPECT_EQ(stats->total_blocks, total);
  // Other processes write to the same disk meanwhile.
  EXPECT_NEAR(static_cast<double>(stats->available_blocks), static_cast<double>(available),
              0.01 * static_cast<double>(total));
  EXPECT_LE(stats->available_blocks, stats->total_blocks);
}

TEST(FsInfoTest, StatFilesystemErrors) {
  TempDir tmp;
  auto stats = StatFilesystem(tmp / "missing");
  ASSERT_FALSE(stats.has_value());
  EXPECT_TRUE(stats.error().IsErrno(ENOENT));
  EXPECT_EQ(stats.error().message(), "statfs " + (tmp / "missing") + ": no such file or directory");

  // The kernel would stop at the NUL and answer for the temporary directory.
  auto nul = StatFilesystem(tmp.path() + std::string("\0/x", 3));
  ASSERT_FALSE(nul.has_value());
  EXPECT_TRUE(nul.error().IsErrno(EINVAL));
  // The message quotes the path and shows the NUL escaped as \x00, so the refused text stays
  // readable.
  EXPECT_EQ(nul.error().message(), "statfs \"" + tmp.path() + "\\x00/x\": invalid argument");
}

}  // namespace
}  // namespace ulvane::sys
