// Measures the repository scan against `du -s --block-size=1` on the same warm tree, and the walk
// of a very deep directory chain.
//
//   bench_scan_bench [DIR]
//
// DIR keeps the generated trees between runs (they are built once and reused); without it a
// temporary directory is used and removed afterwards.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "observe/scan.h"
#include "sys/walk.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using ulvane::sys::FileMetadata;
using ulvane::sys::WalkStats;
using ulvane::sys::WalkTree;
using ulvane::sys::WalkVisitor;

constexpr int kTopDirectories = 40;
constexpr int kSubdirectories = 50;  // per top directory: 2,000 leaves
constexpr int kFilesPerLeaf = 100;   // 200,000 files
constexpr int kChainDepth = 100000;
constexpr int kRounds = 11;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "scan_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double CpuSeconds(const struct rusage& usage) {
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec * 1e-6;
}

double SelfCpuSeconds() {
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  return CpuSeconds(usage);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs a program, returns its standard output and, in `cpu_seconds`, the processor time it used;
// exits on failure.
std::string Run(const std::vector<std::string>& args, double* cpu_seconds = nullptr) {
  int fds[2];
  if (::pipe(fds) != 0) Die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    errno = rc;
    Die("spawn " + args[0]);
  }
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (cpu_seconds != nullptr) *cpu_seconds = CpuSeconds(usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "scan_bench: %s failed\n", args[0].c_str());
    std::exit(1);
  }
  return out;
}

void MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) Die("mkdir " + path);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Every tenth file holds data, so sizes are not all zero.
void BuildWideTree(const std::string& repo) {
  MakeDir(repo);
  std::string content(1000, 'x');
  for (int t = 0; t < kTopDirectories; ++t) {
    const std::string top = repo + "/top" + std::to_string(t);
    MakeDir(top);
    for (int s = 0; s < kSubdirectories; ++s) {
      const std::string sub = top + "/sub" + std::to_string(s);
      MakeDir(sub);
      const int dir_fd = ::open(sub.c_str(), O_RDONLY | O_DIRECTORY);
      if (dir_fd < 0) Die("open " + sub);
      for (int f = 0; f < kFilesPerLeaf; ++f) {
        const std::string name = "file" + std::to_string(f) + ".dat";
        const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) Die("create " + sub + "/" + name);
        if (f % 10 == 0 && ::write(fd, content.data(), content.size()) < 0) Die("write");
        ::close(fd);
      }
      ::close(dir_fd);
    }
  }
}

void BuildChain(const std::string& repo, int depth) {
  MakeDir(repo);
  int fd = ::open(repo.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) Die("open " + repo);
  for (int i = 0; i < depth; ++i) {
    if (::mkdirat(fd, "d", 0755) != 0 && errno != EEXIST) Die("mkdir in chain");
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    if (next < 0) Die("open in chain");
    ::close(fd);
    fd = next;
  }
  ::close(fd);
}

class Counter : public WalkVisitor {
 public:
  void Entry(const FileMetadata& metadata) override { bytes += metadata.blocks * 512; }
  int64_t bytes = 0;
};

int64_t ScanSize(const std::string& root, const std::string& name) {
  auto state = ulvane::observe::Scan(root, {name});
  if (!state) {
    std::fprintf(stderr, "scan_bench: %s\n", state.error().message().c_str());
    std::exit(1);
  }
  return (*state->repositories)[0].size_bytes.value_or(-1);
}

int64_t DuSize(const std::string& path, double* cpu_seconds = nullptr) {
  return std::strtoll(Run({"du", "-s", "--block-size=1", path}, cpu_seconds).c_str(), nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  bool temporary = argc < 2;
  std::string base;
  if (temporary) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/scan-bench.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) Die("mkdtemp");
    base = pattern;
  } else {
    base = argv[1];
    MakeDir(base);
  }

  // The wide tree: one repository under a root of its own.
  const std::string root = base + "/wide";
  const std::string repo = root + "/repo";
  // The marker names the shape, so a tree of another shape is never taken for this one.
  const std::string wide_marker =
      root + "/complete-" + std::to_string(kTopDirectories * kSubdirectories * kFilesPerLeaf);
  if (!Exists(wide_marker)) {
    std::printf("building %d files in %d directories under %s ...\n",
                kTopDirectories * kSubdirectories * kFilesPerLeaf,
                kTopDirectories * (kSubdirectories + 1), root.c_str());
    std::fflush(stdout);
    const auto start = Clock::now();
    MakeDir(root);
    BuildWideTree(repo);
    MakeDir(wide_marker);
    // Write the new tree out first: background writeback would otherwise compete with the timed
    // rounds. The tree stays in the cache.
    ::sync();
    std::printf("built in %.1f s\n", Seconds(Clock::now() - start));
  }

  Counter counter;
  const WalkStats stats = WalkTree(repo, counter);
  // Warm both, then alternate so that neither gets a cache the other lacks.
  const int64_t scan_bytes = ScanSize(root, "repo");
  const int64_t du_bytes = DuSize(repo);
  std::vector<double> scan_times, du_times, scan_cpu_times, du_cpu_times;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    const double cpu_start = SelfCpuSeconds();
    ScanSize(root, "repo");
    scan_cpu_times.push_back(SelfCpuSeconds() - cpu_start);
    scan_times.push_back(Seconds(Clock::now() - start));
    start = Clock::now();
    double du_cpu = 0;
    DuSize(repo, &du_cpu);
    du_times.push_back(Seconds(Clock::now() - start));
    du_cpu_times.push_back(du_cpu);
    std::printf("  round %2d: scan %.1f ms, du %.1f ms\n", round + 1, scan_times.back() * 1e3,
                du_times.back() * 1e3);
  }
  const double scan = Median(scan_times);
  const double du = Median(du_times);
  const double scan_cpu = Median(scan_cpu_times);
  const double du_cpu = Median(du_cpu_times);
  std::printf("wide tree: %lld entries, %d directories, depth %zu\n",
              static_cast<long long>(stats.entries), kTopDirectories * (kSubdirectories + 1) + 1,
              stats.max_depth);
  std::printf("  bytes: scan %lld, du %lld%s\n", static_cast<long long>(scan_bytes),
              static_cast<long long>(du_bytes), scan_bytes == du_bytes ? " (equal)" : " (DIFFER)");
  std::printf(
      "  scan median %.1f ms (fastest %.1f), du -s --block-size=1 median %.1f ms (fastest %.1f), "
      "%d rounds\n",
      scan * 1e3, *std::min_element(scan_times.begin(), scan_times.end()) * 1e3, du * 1e3,
      *std::min_element(du_times.begin(), du_times.end()) * 1e3, kRounds);
  std::printf("  ratio scan/du %.3f\n", scan / du);
  // Processor time (user + system) is less at the mercy of other load on the machine.
  std::printf("  processor time: scan median %.1f ms, du median %.1f ms, ratio %.3f\n",
              scan_cpu * 1e3, du_cpu * 1e3, scan_cpu / du_cpu);
  std::printf("  scan %.0f entries/s, du %.0f entries/s\n", stats.entries / scan,
              stats.entries / du);

  // The deep chain, measured under the usual descriptor limit.
  const std::string chain_root = base + "/deep";
  const std::string chain_marker = chain_root + "/complete-" + std::to_string(kChainDepth);
  if (!Exists(chain_marker)) {
    const auto start = Clock::now();
    MakeDir(chain_root);
    BuildChain(chain_root + "/chain", kChainDepth);
    MakeDir(chain_marker);
    std::printf("built a %d-deep chain in %.1f s\n", kChainDepth, Seconds(Clock::now() - start));
  }
  const struct rlimit limit = {1024, 1024};
  struct rlimit old_limit;
  ::getrlimit(RLIMIT_NOFILE, &old_limit);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) Die("setrlimit");
  // The first walk warms the cache and reports what the walk held open; the scans are timed.
  Counter chain_counter;
  auto start = Clock::now();
  const WalkStats chain_stats = WalkTree(chain_root + "/chain", chain_counter);
  const double first_walk = Seconds(Clock::now() - start);
  std::vector<double> chain_times;
  int64_t chain_bytes = 0;
  for (int round = 0; round < 3; ++round) {
    start = Clock::now();
    chain_bytes = ScanSize(chain_root, "chain");
    chain_times.push_back(Seconds(Clock::now() - start));
  }
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  ::setrlimit(RLIMIT_NOFILE, &old_limit);
  std::printf("deep chain: %lld entries, depth %zu, %lld failures, %lld bytes\n",
              static_cast<long long>(chain_stats.entries), chain_stats.max_depth,
              static_cast<long long>(chain_stats.failures), static_cast<long long>(chain_bytes));
  std::printf("  scan median %.1f ms of 3 (first walk %.1f ms) under RLIMIT_NOFILE 1024\n",
              Median(chain_times) * 1e3, first_walk * 1e3);
  std::printf("  peak open directory descriptors %d, peak RSS %ld KiB\n",
              chain_stats.peak_open_directories, usage.ru_maxrss);

  if (temporary) Run({"rm", "-rf", "--", base});
  return 0;
}
