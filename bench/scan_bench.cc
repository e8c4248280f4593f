// Measures the repository scan against `du -s --block-size=1` on the same warm trees of 20,000,
// 200,000 and 1,000,000 entries, and on a 100,000-deep directory chain: time, processor time,
// peak memory and open descriptors.
//
//   bench_scan_bench [DIR]        (BENCH_QUICK=1: only the smallest tree and a 10,000-deep chain)
//
// DIR keeps the generated trees between runs (they are built once and reused); without it a
// temporary directory is used and removed afterwards. Both sides run as a process of their own
// (this program, started again with --scan, runs the scan), in interleaved rounds, so both pay
// a process start and neither gets a cache the other lacks. Descriptors are counted in /proc
// every half millisecond during one extra round of each, apart from the timed ones.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/measure.h"
#include "observe/scan.h"

namespace {

using namespace ulvane;
using namespace ulvane::bench;

struct Shape {
  int tops, subs, files;  // directories under the repository, under each top, files per leaf
  int rounds;
  int Entries() const { return tops * subs * files + tops * (subs + 1); }
};

void MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) Die("mkdir " + path);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Every tenth file holds data, so sizes are not all zero.
void BuildWideTree(const std::string& repo, const Shape& shape) {
  MakeDir(repo);
  const std::string content(1000, 'x');
  for (int t = 0; t < shape.tops; ++t) {
    const std::string top = repo + "/top" + std::to_string(t);
    MakeDir(top);
    for (int s = 0; s < shape.subs; ++s) {
      const std::string sub = top + "/sub" + std::to_string(s);
      MakeDir(sub);
      const int dir_fd = ::open(sub.c_str(), O_RDONLY | O_DIRECTORY);
      if (dir_fd < 0) Die("open " + sub);
      for (int f = 0; f < shape.files; ++f) {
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

// The child: scans repository `name` under `root` as the agent does and prints its size.
int ScanChild(const std::string& root, const std::string& name) {
  auto state = observe::Scan(root, {name});
  if (!state) Die("scan: " + state.error().message(), false);
  std::printf("%lld\n", static_cast<long long>((*state->repositories)[0].size_bytes.value_or(-1)));
  return 0;
}

std::string Self() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) Die("readlink /proc/self/exe");
  return std::string(self, static_cast<size_t>(n));
}

struct Sides {
  std::vector<double> time[2], cpu[2], rss[2], fds[2];
  long long bytes[2] = {-1, -1};
};

// Scan (side 0) against du (side 1) on `repo` below `root`, in interleaved rounds.
Sides Compare(const std::string& root, const std::string& name, int rounds) {
  const std::string repo = root + "/" + name;
  const std::vector<std::string> commands[2] = {{Self(), "--scan", root, name},
                                                {"du", "-s", "--block-size=1", repo}};
  Sides sides;
  std::string out;
  for (int side = 0; side < 2; ++side) {  // warm the cache, count descriptors
    const Child child = Spawn(commands[side], {.stdout_to = "pipe"});
    DescriptorSampler sampler(child.pid);
    char buffer[256];
    ssize_t n;
    out.clear();
    while ((n = ::read(child.out_fd, buffer, sizeof buffer)) > 0) out.append(buffer, n);
    ::close(child.out_fd);
    const Exit exit = Wait(child.pid);
    sides.fds[side].push_back(sampler.Stop());
    if (!WIFEXITED(exit.status) || WEXITSTATUS(exit.status) != 0)
      Die(commands[side][0] + " failed", false);
    sides.bytes[side] = std::strtoll(out.c_str(), nullptr, 10);
  }
  for (int round = 0; round < rounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      const Exit exit = Run(commands[side], &out);
      sides.time[side].push_back(exit.wall_seconds);
      sides.cpu[side].push_back(exit.cpu_seconds);
      sides.rss[side].push_back(static_cast<double>(exit.max_rss_kib));
    }
  }
  return sides;
}

void AddRows(Table& table, const std::string& label, const Sides& s) {
  table.Add(label + ": time", Unit::kSeconds, s.time[0], s.time[1]);
  table.Add(label + ": processor time", Unit::kSeconds, s.cpu[0], s.cpu[1]);
  table.Add(label + ": peak resident", Unit::kKiB, s.rss[0], s.rss[1]);
  table.Add(label + ": open descriptors, peak", Unit::kCount, s.fds[0], s.fds[1]);
  if (s.bytes[0] != s.bytes[1]) {
    table.Note(fmt::format("{}: the sizes DIFFER: scan {} bytes, du {} bytes", label, s.bytes[0],
                           s.bytes[1]));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--scan") return ScanChild(argv[2], argv[3]);
  const bool quick = Quick();
  std::unique_ptr<TempDir> temporary;
  std::string base;
  if (argc < 2) {
    temporary = std::make_unique<TempDir>("scan-bench");
    base = temporary->path();
  } else {
    base = argv[1];
    MakeDir(base);
  }

  std::vector<Shape> shapes = {{10, 20, 100, 11}, {40, 50, 100, 9}, {100, 100, 100, 5}};
  if (quick) shapes = {{10, 20, 100, 5}};
  const int chain_depth = quick ? 10000 : 100000;
  const int chain_rounds = quick ? 2 : 5;

  Table table("Repository scan against du -s --block-size=1", "scan", "du");
  for (const Shape& shape : shapes) {
    // The marker names the shape, so a tree of another shape is never taken for this one.
    const std::string root =
        fmt::format("{}/wide-{}x{}x{}", base, shape.tops, shape.subs, shape.files);
    const std::string marker = root + "/complete";
    if (!Exists(marker)) {
      std::fprintf(stderr, "building %d entries under %s ...\n", shape.Entries(), root.c_str());
      const auto start = Clock::now();
      MakeDir(root);
      BuildWideTree(root + "/repo", shape);
      MakeDir(marker);
      // Write the new tree out first: background writeback would otherwise compete with the
      // timed rounds. The tree stays in the cache.
      ::sync();
      std::fprintf(stderr, "built in %.1f s\n", Seconds(Clock::now() - start));
    }
    const Sides sides = Compare(root, "repo", shape.rounds);
    AddRows(table, Thousands(shape.Entries()) + " entries", sides);
  }

  const std::string chain_root = fmt::format("{}/deep-{}", base, chain_depth);
  if (!Exists(chain_root + "/complete")) {
    std::fprintf(stderr, "building a %d-deep chain ...\n", chain_depth);
    MakeDir(chain_root);
    BuildChain(chain_root + "/chain", chain_depth);
    MakeDir(chain_root + "/complete");
    ::sync();
  }
  // Under the usual descriptor limit, which the children inherit.
  struct rlimit old_limit;
  ::getrlimit(RLIMIT_NOFILE, &old_limit);
  const struct rlimit limit = {1024, std::min<rlim_t>(1024, old_limit.rlim_max)};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) Die("setrlimit");
  const Sides chain = Compare(chain_root, "chain", chain_rounds);
  ::setrlimit(RLIMIT_NOFILE, &old_limit);
  AddRows(table, fmt::format("{}-deep chain", Thousands(chain_depth)), chain);

  std::vector<int> rounds_per_shape;
  for (const auto& shape : shapes) rounds_per_shape.push_back(shape.rounds);
  table.Note(fmt::format(
      "Interleaved rounds (scan, du, scan, ...): {} for the trees from small to large, {} for the "
      "chain; each side is a whole process, start included. Peak resident is ru_maxrss. "
      "Descriptors: the most seen open in /proc/PID/fd, sampled every 0.5 ms in an extra round, "
      "standard streams included; the chain runs under RLIMIT_NOFILE 1024.",
      fmt::join(rounds_per_shape, "/"), chain_rounds));
  table.Print();
  return 0;
}
