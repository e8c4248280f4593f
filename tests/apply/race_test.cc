// Races against the applier, run for a bounded time each: a repository swapped for a link to a
// folder outside the root while it is destroyed, and two processes rewriting one authorized_keys
// file while others read it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apply/applier.h"
#include "base/path.h"
#include "support/access_times.h"
#include "support/temp_dir.h"

namespace ulvane::apply {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

// Everything below `dir` as "<path> <type> <mode> <size> <content>" lines, links not followed:
// any removal, change or addition shows as a difference.
std::string Snapshot(const std::string& dir) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    struct stat st {};
    const std::string path = it->path().string();
    if (::lstat(path.c_str(), &st) != 0) {
      entries[path] = "unreadable";
      continue;
    }
    std::string line = std::to_string(st.st_mode) + " " + std::to_string(st.st_size);
    if (S_ISREG(st.st_mode)) line += " " + ReadFile(path);
    if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(path).string();
    entries[path] = line;
  }
  if (ec) return "cannot list " + dir + ": " + ec.message();
  std::string text;
  for (const auto& [path, line] : entries) text += path + " " + line + "\n";
  return text;
}

// Swaps two names atomically, over and over, until stopped: each name is now one entry, now the
// other. Counts the swaps that happened.
class Swapper {
 public:
  Swapper(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed)) {
        for (const auto& [a, b] : pairs_) {
          if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
            swaps_.fetch_add(1, std::memory_order_relaxed);
          }
        }
      }
    });
  }
  ~Swapper() { Stop(); }
  long Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return swaps_;
  }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

constexpr int kSwappedFolders = 8;

// A repository of a few dozen entries, with folders that a link beside each can be exchanged
// with: every folder entered during the removal is a chance to follow a link.
void MakeRepository(const std::string& path, const std::string& outside) {
  fs::create_directories(path);
  WriteFile(path + "/config", "[repository]\nid = aaaa\n");
  for (int d = 0; d < kSwappedFolders; ++d) {
    const std::string folder = path + "/d" + std::to_string(d);
    fs::create_directories(folder + "/x");
    for (int i = 0; i < 8; ++i) WriteFile(folder + "/seg-" + std::to_string(i), "segment");
    for (int i = 0; i < 4; ++i) WriteFile(folder + "/x/seg-" + std::to_string(i), "segment");
    fs::create_directory_symlink(outside, folder + "-link");
  }
}

// While a destroy runs, the repository's name, and the folders inside it, keep being exchanged
// with links to a folder outside the root. Whoever wins each round, nothing outside the root is
// removed or changed: a link is removed as a link, never followed.
TEST(RaceTest, RepositorySwappedForALinkWhileDestroyed) {
  TempDir dir;
  const std::string root = dir / "repos";
  const std::string outside = dir / "outside";
  fs::create_directories(root);
  // What an attacker would like removed. Its names differ from the repository's, so that the
  // exchanges never act inside it when a name resolves through a link.
  fs::create_directories(outside + "/keep/deeper");
  for (int i = 0; i < 8; ++i) WriteFile(outside + "/keep/file-" + std::to_string(i), "keep me");
  WriteFile(outside + "/keep/deeper/file", "keep me");
  WriteFile(outside + "/precious", "keep me");
  const std::string before = Snapshot(outside);
  const auto outside_paths = testing::PathsBelow(outside);
  const bool reads_seen = testing::AccessTimesWitnessReads(dir.path());
  if (!reads_seen) std::printf("access times are not kept here: reads outside go unchecked\n");

  Applier applier;
  api::DesiredState desired;
  desired.repo_root = root;
  desired.destroy = {"victim"};
  const auto deadline = Clock::now() + 3s;
  int rounds = 0, removed = 0, failed = 0;
  long swaps = 0;
  std::string first_error;
  while (Clock::now() < deadline) {
    SCOPED_TRACE(rounds);
    const std::string victim = root + "/victim";
    MakeRepository(victim, outside + "/keep");
    fs::create_directory_symlink(outside, root + "/decoy");
    // Odd rounds swap the repository itself, even ones the folders inside it: a swap of the
    // repository that lands while the removal works below it ends the removal early, leaving
    // the folders fewer chances.
    std::vector<std::pair<std::string, std::string>> pairs;
    if (rounds % 2 == 1) pairs.emplace_back(victim, root + "/decoy");
    for (int d = 0; d < kSwappedFolders && rounds % 2 == 0; ++d) {
      const std::string folder = victim + "/d" + std::to_string(d);
      pairs.emplace_back(folder, folder + "-link");
    }
    ASSERT_TRUE(testing::ResetAccessTimes(outside_paths));
    Swapper swapper(pairs);
    const auto applied = applier.Apply(desired, ApplyMode::kApply);
    swaps += swapper.Stop();
    ++rounds;
    if (reads_seen) {
      ASSERT_EQ(testing::ReadPaths(outside_paths), std::vector<std::string>{})
          << "the destroy read outside the root";
    }
    if (applied) {
      removed += static_cast<int>(applied->destroyed.size());
    } else {
      ++failed;  // a moved directory stops the removal; it must not go astray either way
      if (first_error.empty()) first_error = applied.error().message();
    }
    ASSERT_EQ(Snapshot(outside), before) << "the destroy reached outside the root";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path(), ec);
  }
  std::printf("destroy race: %d rounds, %ld swaps, %d removals, %d failed removals (first: %s)\n",
              rounds, swaps, removed, failed, first_error.c_str());
  EXPECT_GT(swaps, 0);
}

// With a destroy delay the repository first goes to the trash folder, by a rename that a swap
// can turn into moving the link instead; the purge later removes the entry while the folders
// inside it keep being exchanged with links outside. Neither step reaches outside the root.
TEST(RaceTest, RepositorySwappedForALinkWhileMovedToTrashAndPurged) {
  TempDir dir;
  const std::string root = dir / "repos";
  const std::string trash = root + "/" + std::string(base::kTrashDirectory);
  const std::string outside = dir / "outside";
  fs::create_directories(root);
  fs::create_directories(outside + "/keep/deeper");
  for (int i = 0; i < 8; ++i) WriteFile(outside + "/keep/file-" + std::to_string(i), "keep me");
  WriteFile(outside + "/keep/deeper/file", "keep me");
  const std::string before = Snapshot(outside);
  const auto outside_paths = testing::PathsBelow(outside);
  const bool reads_seen = testing::AccessTimesWitnessReads(dir.path());

  Applier applier;
  applier.destroy_delay = std::chrono::hours(1);
  // The purge runs two hours later than the move: every entry is due.
  Applier purger;
  purger.destroy_delay = applier.destroy_delay;
  purger.now = [] { return std::chrono::system_clock::now() + std::chrono::hours(2); };
  api::DesiredState desired;
  desired.repo_root = root;
  desired.destroy = {"victim"};
  const auto deadline = Clock::now() + 2s;
  int rounds = 0, moved = 0, purged = 0, failed = 0;
  long swaps = 0;
  std::string first_error;
  while (Clock::now() < deadline) {
    SCOPED_TRACE(rounds);
    const std::string victim = root + "/victim";
    MakeRepository(victim, outside + "/keep");
    fs::create_directory_symlink(outside, root + "/decoy");
    ASSERT_TRUE(testing::ResetAccessTimes(outside_paths));
    {
      Swapper swapper({{victim, root + "/decoy"}});
      const auto applied = applier.Apply(desired, ApplyMode::kApply);
      swaps += swapper.Stop();
      if (applied) {
        moved += static_cast<int>(applied->trashed.size());
      } else {
        ++failed;
        if (first_error.empty()) first_error = applied.error().message();
      }
    }

    std::vector<std::pair<std::string, std::string>> pairs;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(trash, ec)) {
      for (int d = 0; d < kSwappedFolders; ++d) {
        const std::string folder = entry.path().string() + "/d" + std::to_string(d);
        pairs.emplace_back(folder, folder + "-link");
      }
    }
    {
      Swapper swapper(pairs);
      const auto removed = purger.PurgeTrash(root);
      swaps += swapper.Stop();
      if (removed) {
        purged += static_cast<int>(removed->size());
      } else {
        ++failed;
        if (first_error.empty()) first_error = removed.error().message();
      }
    }
    if (reads_seen) {
      ASSERT_EQ(testing::ReadPaths(outside_paths), std::vector<std::string>{})
          << "the move or the purge read outside the root";
    }
    ASSERT_EQ(Snapshot(outside), before) << "the purge reached outside the root";
    ++rounds;
    for (const auto& entry : fs::directory_iterator(root)) fs::remove_all(entry.path(), ec);
  }
  std::printf(
      "trash race: %d rounds, %ld swaps, %d moved, %d purged, %d failed steps (first: %s)\n",
      rounds, swaps, moved, purged, failed, first_error.c_str());
  EXPECT_GT(swaps, 0);
  // Every round gave the purge an entry to remove (the repository, or the link in its place);
  // how many purges a swap cut short depends on the machine's load.
  EXPECT_EQ(moved, rounds);
}

// A writer process: applies `desired` over and over until `seconds` pass, then reports how many
// times it rewrote the file through `report`.
[[noreturn]] void WriterProcess(const api::DesiredState& desired, double seconds, int go,
                                int report) {
  char byte;
  if (::read(go, &byte, 1) != 1) ::_exit(3);
  Applier applier;
  long writes = 0, errors = 0;
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    const auto applied = applier.Apply(desired, ApplyMode::kApply);
    if (!applied) {
      ++errors;
    } else if (!applied->key_changes.empty()) {
      ++writes;
    }
  }
  const std::string text = std::to_string(writes) + " " + std::to_string(errors);
  (void)!::write(report, text.data(), text.size());
  ::_exit(0);
}

api::DesiredState KeysState(const std::string& root, const std::string& keys,
                            const std::string& key_name, int key_count) {
  api::DesiredRepository repository;
  repository.directory = "web-01";
  repository.state = "active";
  for (int i = 0; i < key_count; ++i) {
    repository.keys.push_back({.name = key_name + std::to_string(i),
                               .access_mode = "normal",
                               .public_key = "ssh-ed25519 AAAA" + key_name + std::to_string(i)});
  }
  api::DesiredState state;
  state.repo_root = root;
  state.authorized_keys_path = keys;
  state.repositories = {repository};
  return state;
}

// Two processes keep rewriting the same file, each with its own state, while readers keep
// reading it. Every read is one complete file: the starting one or either writer's, the text
// outside the block intact; and the last file is one writer's whole output.
TEST(RaceTest, TwoWritersOneFileEveryReadIsWhole) {
  TempDir dir;
  const std::string root = dir / "repos";
  const std::string keys = dir / "authorized_keys";
  fs::create_directories(root);
  const std::string header =
      "# keys the operator keeps by hand\nssh-ed25519 AAAAadmin admin@host\n";
  const std::string trailer = "ssh-ed25519 AAAAbackup backup@host\n";

  // The starting file: a block between text of the operator's own, before and after it.
  Applier applier;
  WriteFile(keys, header);
  ASSERT_TRUE(applier.Apply(KeysState(root, keys, "zero", 1), ApplyMode::kApply));
  WriteFile(keys, ReadFile(keys) + trailer);
  const std::string start = ReadFile(keys);
  // The two writers' states differ in size, so that a file mixed from both shows.
  const auto state_a = KeysState(root, keys, "a", 3);
  const auto state_b = KeysState(root, keys, "b", 9);
  std::string expected[2];
  for (int w = 0; w < 2; ++w) {
    const std::string scratch = dir / ("expected-" + std::to_string(w));
    WriteFile(scratch, start);
    auto state = w == 0 ? state_a : state_b;
    state.authorized_keys_path = scratch;
    ASSERT_TRUE(applier.Apply(state, ApplyMode::kApply));
    expected[w] = ReadFile(scratch);
    ASSERT_TRUE(expected[w].starts_with(header) && expected[w].ends_with(trailer)) << expected[w];
  }
  ASSERT_NE(expected[0], expected[1]);

  // The writers are forked before any thread of this process starts.
  int go[2], reports[2][2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t writers[2];
  for (int w = 0; w < 2; ++w) {
    ASSERT_EQ(::pipe(reports[w]), 0);
    writers[w] = ::fork();
    ASSERT_GE(writers[w], 0);
    if (writers[w] == 0) {
      ::close(go[1]);
      ::close(reports[w][0]);
      WriterProcess(w == 0 ? state_a : state_b, 2.0, go[0], reports[w][1]);
    }
    ::close(reports[w][1]);
  }
  ::close(go[0]);

  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, torn{0};
  std::atomic<long> seen[3] = {0, 0, 0};
  std::string first_torn;
  std::mutex mu;
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const int fd = ::open(keys.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          std::lock_guard lock(mu);
          if (first_torn.empty()) first_torn = "open failed: " + std::string(std::strerror(errno));
          ++torn;
          continue;
        }
        std::string content;
        char buffer[65536];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) content.append(buffer, n);
        ::close(fd);
        ++reads;
        if (content == start) {
          ++seen[0];
        } else if (content == expected[0]) {
          ++seen[1];
        } else if (content == expected[1]) {
          ++seen[2];
        } else {
          ++torn;
          std::lock_guard lock(mu);
          if (first_torn.empty()) first_torn = content;
        }
      }
    });
  }
  ASSERT_EQ(::write(go[1], "gg", 2), 2);
  ::close(go[1]);
  std::string reported[2];
  for (int w = 0; w < 2; ++w) {
    char buffer[64];
    for (ssize_t n; (n = ::read(reports[w][0], buffer, sizeof buffer)) > 0;) {
      reported[w].append(buffer, n);
    }
    ::close(reports[w][0]);
    int status = 0;
    ::waitpid(writers[w], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << w;
  }
  stop = true;
  for (auto& reader : readers) reader.join();

  std::printf(
      "two writers: rewrites and errors %s / %s; %ld reads: %ld start, %ld first, "
      "%ld second, %ld torn\n",
      reported[0].c_str(), reported[1].c_str(), reads.load(), seen[0].load(), seen[1].load(),
      seen[2].load(), torn.load());
  EXPECT_EQ(torn, 0) << "a reader saw:\n" << first_torn;
  const std::string last = ReadFile(keys);
  EXPECT_TRUE(last == expected[0] || last == expected[1]) << last;
  // Both writers kept winning the file back from each other, and without errors.
  for (int w = 0; w < 2; ++w) {
    long writes = 0, errors = -1;
    EXPECT_EQ(std::sscanf(reported[w].c_str(), "%ld %ld", &writes, &errors), 2) << reported[w];
    EXPECT_GT(writes, 0) << "writer " << w;
    EXPECT_EQ(errors, 0) << "writer " << w;
  }
  EXPECT_GT(seen[1] + seen[2], 0);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"authorized_keys", "expected-0", "expected-1", "repos"}));
}

}  // namespace
}  // namespace ulvane::apply
