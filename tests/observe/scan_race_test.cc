// A scan racing a repository that keeps being exchanged with a link to a folder outside the root
// (and a folder inside it with a link outside), for a bounded time. The outside folder holds
// what would give it away if the scan ever read it: a Borg ID of its own, files far larger than
// the whole repository, a modification time years ahead. No report may show any of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "observe/scan.h"
#include "support/access_times.h"
#include "support/temp_dir.h"

namespace ulvane::observe {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

constexpr int64_t kOutsideFileBytes = 64 << 20;
constexpr int64_t kOutsideTime = 2000000000;  // 2033

void MakeOutsideFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Allocated, not just sized: the scan counts allocated blocks.
  ASSERT_EQ(::posix_fallocate(fd, 0, kOutsideFileBytes), 0);
  ::close(fd);
  const timeval times[2] = {{kOutsideTime, 0}, {kOutsideTime, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(ScanRaceTest, RepositorySwappedForALinkWhileScanned) {
  TempDir dir;
  const std::string root = dir / "repos";
  const std::string repo = root + "/repo";
  const std::string outside = dir / "outside";
  fs::create_directories(repo + "/data/0");
  fs::create_directories(outside + "/deep");
  WriteFile(repo + "/config", "[repository]\nid = inside-id\n");
  for (int i = 0; i < 50; ++i) WriteFile(repo + "/data/0/" + std::to_string(i), "segment");
  WriteFile(outside + "/config", "[repository]\nid = outside-id\n");
  MakeOutsideFile(outside + "/big");
  MakeOutsideFile(outside + "/deep/big");
  fs::create_directory_symlink(outside, root + "/decoy");
  fs::create_directory_symlink(outside + "/deep", repo + "/data-decoy");

  // Besides what a report would show, the access times witness any read outside.
  const auto outside_paths = testing::PathsBelow(outside);
  const bool reads_seen = testing::AccessTimesWitnessReads(dir.path());
  ASSERT_TRUE(testing::ResetAccessTimes(outside_paths));

  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    const std::pair<std::string, std::string> pairs[] = {{repo, root + "/decoy"},
                                                         {repo + "/data", repo + "/data-decoy"}};
    while (!stop.load(std::memory_order_relaxed)) {
      for (const auto& [a, b] : pairs) {
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
      }
    }
  });

  long scans = 0, inspected = 0, missing = 0;
  std::string leak;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline && leak.empty()) {
    const auto state = Scan(root, {"repo"});
    ++scans;
    if (!state) {
      leak = "scan failed: " + state.error().message();
      break;
    }
    std::vector<api::ObservedRepository> seen =
        state->repositories.value_or(std::vector<api::ObservedRepository>{});
    if (state->unmanaged)
      seen.insert(seen.end(), state->unmanaged->begin(), state->unmanaged->end());
    for (const auto& r : seen) {
      if (r.directory == "repo") r.exists ? ++inspected : ++missing;
      if (r.borg_repo_id == "outside-id" || (r.size_bytes && *r.size_bytes >= kOutsideFileBytes) ||
          (r.last_activity_at && r.last_activity_at->seconds >= kOutsideTime)) {
        leak = r.directory + ": id " + r.borg_repo_id + ", size " +
               std::to_string(r.size_bytes.value_or(-1)) + ", time " +
               std::to_string(r.last_activity_at ? r.last_activity_at->seconds : -1);
      }
    }
  }
  stop = true;
  swapper.join();
  std::printf("scan race: %ld scans (repository measured %ld times, missing %ld), %ld swaps\n",
              scans, inspected, missing, swaps.load());
  EXPECT_EQ(leak, "") << "a scan reported what lies outside the root";
  if (reads_seen) {
    EXPECT_EQ(testing::ReadPaths(outside_paths), std::vector<std::string>{})
        << "a scan read outside the root";
  } else {
    std::printf("access times are not kept here: reads outside go unchecked\n");
  }
  EXPECT_GT(swaps, 0);
  EXPECT_GT(inspected, 0);
}

}  // namespace
}  // namespace ulvane::observe
