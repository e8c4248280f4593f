// A power cut during the atomic replacement, on a real ext4 file system: a small image on a loop
// device, mounted with noauto_da_alloc (ext4's default auto_da_alloc flushes a file renamed over
// another and would hide a missing fsync) and commit=60 (no periodic journal commit during the
// test). Right after the writer returns, the backing image is copied without any sync: the copy
// holds exactly what had reached the "disk" at that instant. Mounting the copy replays its journal
// as after a reboot. The replacement must then be the whole new content; the same procedure with a
// writer that skips the fsync before the rename must find a broken file, or the procedure proves
// nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/mounts.h"
#include "support/spawn.h"
#include "support/temp_dir.h"

namespace ulvane::sys {
namespace {

using testing::Names;
using testing::ReadFile;
using testing::TempDir;

const std::string kWriter = ULVANE_ATOMIC_WRITER;
const std::string kStrace = ULVANE_STRACE;
const std::string kOld(3000, 'o');
constexpr size_t kNewSize = 70000;
const std::string kNew(kNewSize, 'n');
constexpr char kOptions[] = "noauto_da_alloc,commit=60";

testing::PrivateMounts& private_mounts = testing::UsePrivateMounts();

enum class Found { kOld, kNew, kEmpty, kPartial, kOther };

const char* Name(Found f) {
  switch (f) {
    case Found::kOld:
      return "old";
    case Found::kNew:
      return "new";
    case Found::kEmpty:
      return "empty";
    case Found::kPartial:
      return "partial";
    case Found::kOther:
      return "other";
  }
  return "?";
}

struct Outcome {
  Found found = Found::kOther;
  std::vector<std::string> names;  // what the directory holds after the replay
};

// One power cut: a fresh file system, the old file made durable, the writer run to its end (or
// killed by strace where `kill` says, "rename:when=1"), the image copied, the copy mounted.
Outcome CutPower(bool unsynced, const std::string& kill = "") {
  TempDir work;
  const std::string image = work / "fs.img";
  const std::string copy = work / "copy.img";
  const std::string live = work / "live";
  const std::string replayed = work / "replayed";
  Outcome outcome;
  EXPECT_EQ(::mkdir(live.c_str(), 0700), 0);
  EXPECT_EQ(::mkdir(replayed.c_str(), 0700), 0);
  const std::string made = testing::MakeExt4Image(image, 16);
  EXPECT_EQ(made, "");
  if (!made.empty()) return outcome;
  {
    testing::Mount mount;
    testing::Mount::Ext4Image(mount, image, live, kOptions);
    EXPECT_EQ(mount.error(), "") << "the power-cut test needs a loop-mounted ext4 image";
    if (!mount.mounted()) return outcome;
    const std::string dir = live + "/ssh";
    const std::string target = dir + "/authorized_keys";
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    testing::WriteFile(target, kOld);
    {
      // The old file is on disk before the replacement starts.
      const int fd = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      EXPECT_EQ(::syncfs(fd), 0);
      ::close(fd);
    }
    std::vector<std::string> args{kWriter, target, "n", std::to_string(kNewSize)};
    if (unsynced) args.insert(args.begin() + 1, "--unsynced");
    if (!kill.empty()) {
      const std::string call = kill.substr(0, kill.find(':'));
      args.insert(args.begin(), {kStrace, "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                                 "inject=" + kill.substr(0, kill.find(':')) + ":signal=SIGKILL" +
                                     kill.substr(kill.find(':')),
                                 "--"});
    }
    const auto exit = testing::RunProgram(args, work / "writer.out");
    if (kill.empty()) {
      EXPECT_EQ(exit.code, 0) << ReadFile(work / "writer.out");
    } else {
      EXPECT_TRUE(exit.Killed()) << "code " << exit.code << ": " << ReadFile(work / "writer.out");
    }
    EXPECT_EQ(testing::CopyWithoutSync(image, copy), "");
    if (kill.empty()) {
      EXPECT_EQ(ReadFile(target), kNew) << "before the cut";
    }
    EXPECT_EQ(mount.Unmount(), "");
  }
  testing::Mount mount;
  testing::Mount::Ext4Image(mount, copy, replayed, "");
  EXPECT_EQ(mount.error(), "") << "mounting the copy (journal replay)";
  if (!mount.mounted()) return outcome;
  const std::string dir = replayed + "/ssh";
  outcome.names = Names(dir);
  struct stat st {};
  if (::stat((dir + "/authorized_keys").c_str(), &st) != 0) return outcome;
  const std::string content = ReadFile(dir + "/authorized_keys");
  if (content == kOld) {
    outcome.found = Found::kOld;
  } else if (content == kNew) {
    outcome.found = Found::kNew;
  } else if (content.empty()) {
    outcome.found = Found::kEmpty;
  } else if (kNew.starts_with(content) || content.find_first_not_of('\0') == std::string::npos) {
    outcome.found = Found::kPartial;
  }
  return outcome;
}

class PowerCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: mounts an ext4 image on a loop device";
    ASSERT_EQ(private_mounts.error(), "") << "cannot keep the test's mounts to itself";
  }
};

// The writer returned success: after the cut the file is the whole new content, and no temporary
// file is left.
TEST_F(PowerCutTest, ReplacementSurvivesACutRightAfterItReturns) {
  constexpr int kCuts = 5;
  int survived = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCuts; ++i) {
    SCOPED_TRACE(i);
    const Outcome outcome = CutPower(false);
    EXPECT_EQ(Name(outcome.found), std::string("new"));
    EXPECT_EQ(outcome.names, std::vector<std::string>{"authorized_keys"});
    if (outcome.found == Found::kNew) ++survived;
  }
  std::printf("power cuts: %d of %d survived whole (%.1f s)\n", survived, kCuts,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

// The writer killed at each of its last steps, then the power cut: whatever the step, the file
// is whole, never empty. Until the directory is synced after the rename, the rename itself may
// be lost with the power (commit=60 holds the journal back): the old file then stays.
TEST_F(PowerCutTest, WriterKilledAtEachStepThenPowerCut) {
  const std::string steps[] = {"write:when=1", "fsync:when=1", "rename:when=1", "fsync:when=2"};
  int whole = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step);
    const Outcome outcome = CutPower(false, step);
    std::printf("killed at %s, then cut: %s file\n", step.c_str(), Name(outcome.found));
    EXPECT_TRUE(outcome.found == Found::kOld || outcome.found == Found::kNew)
        << Name(outcome.found);
    if (outcome.found == Found::kOld || outcome.found == Found::kNew) ++whole;
  }
  std::printf("kill then power cut: %d of %zu whole\n", whole, std::size(steps));
}

// Without the fsync before the rename, the same cut loses the content: the harness sees the
// fault it exists to catch.
TEST_F(PowerCutTest, WriterWithoutFsyncIsCaught) {
  constexpr int kCuts = 5;
  int broken = 0;
  for (int i = 0; i < kCuts; ++i) {
    SCOPED_TRACE(i);
    const Outcome outcome = CutPower(true);
    std::printf("unsynced writer, cut %d: %s file\n", i, Name(outcome.found));
    if (outcome.found == Found::kEmpty || outcome.found == Found::kPartial) ++broken;
  }
  std::printf("unsynced writer: %d of %d cuts left an empty or partial file\n", broken, kCuts);
  EXPECT_GT(broken, 0) << "the power-cut procedure cannot tell a missing fsync";
}

}  // namespace
}  // namespace ulvane::sys
