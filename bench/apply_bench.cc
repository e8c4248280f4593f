// How applying a desired state grows with its size: 100, 1,000, 10,000 and 100,000 repositories
// of five ed25519 keys each. Each step is ten times the one before, so a growth far above 10
// shows a cost worse than linear.
//
//   bench_apply_bench        (BENCH_QUICK=1: fewer sizes and rounds)
//
// Up to 10,000 repositories the real agent binary applies the state it receives from a local
// server: the applying poll, the no-change polls after it, peak and resting memory. 100,000
// repositories do not fit in the 8 MiB the agent reads of an answer, so the second table runs
// the apply library itself, in a child process per round, for all four sizes. The last table
// gives the number of repositories that fit in an answer, from real encoded answers.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "api/client.h"
#include "apply/applier.h"
#include "common/measure.h"
#include "sys/free_memory.h"

namespace {

using namespace ulvane;
using namespace ulvane::bench;

constexpr int kKeys = 5;

double FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) Die("stat " + path);
  return static_cast<double>(st.st_size);
}

// Figures of one size, one vector of rounds per figure, in the order they are printed.
struct Figures {
  std::vector<std::pair<std::string, Unit>> names;
  std::map<std::string, std::vector<double>> values;
  std::map<std::string, std::string> failures;  // figures that could not be taken, and why
  void Add(const std::string& name, Unit unit, double value) {
    Name(name, unit);
    values[name].push_back(value);
  }
  void Fail(const std::string& name, Unit unit, const std::string& why) {
    Name(name, unit);
    failures[name] = why;
  }
  void Name(const std::string& name, Unit unit) {
    if (std::find_if(names.begin(), names.end(), [&](const auto& n) { return n.first == name; }) ==
        names.end())
      names.emplace_back(name, unit);
  }
};

// A table of sizes: every figure at each size against the same figure at the size before.
void PrintGrowth(const std::string& title, const std::vector<int>& sizes,
                 const std::map<int, Figures>& figures, const std::vector<std::string>& notes) {
  Table table(title, "this size", "previous size");
  for (size_t i = 0; i < sizes.size(); ++i) {
    const Figures& f = figures.at(sizes[i]);
    for (const auto& [name, unit] : f.names) {
      const std::string row = fmt::format("{} repos: {}", Thousands(sizes[i]), name);
      if (!f.values.contains(name)) {
        table.AddText(row, "fails: " + f.failures.at(name));
      } else if (i == 0 || !figures.at(sizes[i - 1]).values.contains(name)) {
        table.Add(row, unit, f.values.at(name));
      } else {
        table.Add(row, unit, f.values.at(name), figures.at(sizes[i - 1]).values.at(name));
      }
    }
  }
  for (const auto& note : notes) table.Note(note);
  table.Print();
}

// One round through the agent binary.
void AgentRound(int repositories, Figures& out) {
  constexpr int64_t kFirstQuiet = 10;  // requests 1-3: apply, rescan, full report
  const int64_t polls = Quick() ? 50 : 200;
  TempDir dir("apply-bench");
  const std::string root = dir.path() + "/repos";
  const std::string keys = dir.path() + "/authorized_keys";
  if (::mkdir(root.c_str(), 0755) != 0) Die("mkdir " + root);
  SyncServer server;
  server.Publish(
      EncodeDesired(MakeState({.repositories = repositories, .keys = kKeys}, root, keys)));

  std::mutex mu;
  pid_t pid = -1;
  PipeDrain* log = nullptr;
  Clock::time_point applying, apply_end, rescan_arrival, quiet_from, quiet_to;
  double peak_kib = 0, rest_kib = 0, cpu_from = 0, cpu_to = 0;
  server.SetHook([&](const SyncSeen& seen) {
    std::lock_guard lock(mu);
    if (seen.number == 1) {
      applying = seen.arrival;
      ResetPeak(pid);
    } else if (seen.number == 2) {
      // Every line of the apply has been written by now; give the reader a moment to take the
      // last ones.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      apply_end = log->LastArrival();
      rescan_arrival = seen.arrival;
      peak_kib = static_cast<double>(Memory(pid).hwm_kib);
    } else if (seen.number == kFirstQuiet) {
      quiet_from = seen.arrival;
      cpu_from = CpuSeconds(pid);
    } else if (seen.number == kFirstQuiet + polls) {
      quiet_to = seen.arrival;
      cpu_to = CpuSeconds(pid);
      rest_kib = static_cast<double>(Memory(pid).rss_kib);
    }
  });
  std::unique_ptr<AgentProcess> agent;
  {
    std::lock_guard lock(mu);  // the hook waits for the process id
    agent = std::make_unique<AgentProcess>(
        server, AgentOptions{.poll_interval = "1ms", .log_to_pipe = true});
    pid = agent->pid();
    log = agent->log();
  }
  if (!server.WaitForRequests(kFirstQuiet + polls, std::chrono::seconds(300))) {
    Die("the agent stopped polling: " + agent->log()->Tail(), false);
  }
  agent->Stop();
  if (server.version() != 1) Die("unexpected version", false);
  out.Add("applying poll", Unit::kSeconds, Seconds(apply_end - applying));
  out.Add("applying poll and the next poll's reconcile and scan", Unit::kSeconds,
          Seconds(rescan_arrival - applying) - 1e-3);
  out.Add("no-change poll, processor time", Unit::kSeconds,
          (cpu_to - cpu_from) / static_cast<double>(polls));
  out.Add("peak resident", Unit::kKiB, peak_kib);
  out.Add("resident at rest", Unit::kKiB, rest_kib);
  out.Add("authorized_keys written", Unit::kBytes, FileSize(keys));
  out.Add("answer", Unit::kBytes, static_cast<double>(server.DesiredAnswerBytes()));
}

// The child of a library round: builds the state, applies it, applies it again (nothing to do)
// and prints its figures on one line.
int LibraryChild(int repositories, const std::string& dir) {
  const std::string root = dir + "/repos";
  const std::string keys = dir + "/authorized_keys";
  // Packed, as the agent holds a state, and the heap of its field-by-field form handed back, so
  // that the apply's own memory comes from the system as it does in the agent.
  const api::PackedState state(
      MakeState({.repositories = repositories, .keys = kKeys}, root, keys));
  sys::ReturnFreeMemory();
  const long before_kib = Memory(::getpid()).rss_kib;
  ResetPeak(::getpid());
  const apply::Applier applier;
  const auto t0 = Clock::now();
  auto applied = applier.Apply(state, apply::ApplyMode::kApply);
  const auto t1 = Clock::now();
  if (!applied) Die("apply: " + applied.error().message(), false);
  const long peak_kib = Memory(::getpid()).hwm_kib;
  auto again = applier.Apply(state, apply::ApplyMode::kReconcile);
  const auto t2 = Clock::now();
  // A failure of the second apply is a finding, not a broken benchmark: it goes on a second line.
  if (again && (again->drift || !again->created.empty()))
    Die("the second apply found work to do", false);
  std::printf("%.9f %.9f %ld %.0f\n%s", Seconds(t1 - t0), again ? Seconds(t2 - t1) : -1.0,
              peak_kib - before_kib, FileSize(keys), again ? "" : again.error().message().c_str());
  return 0;
}

// In memory (tmpfs): removing 100,000 directories from a disk that other work keeps busy takes
// minutes, and all four sizes should meet the same file system.
constexpr const char* kLibraryParent = "/dev/shm";

void LibraryRound(int repositories, Figures& out) {
  TempDir dir("apply-bench", kLibraryParent);
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) Die("readlink /proc/self/exe");
  self[n] = '\0';
  std::string line;
  Run({self, "--library", std::to_string(repositories), dir.path()}, &line);
  double apply_s = 0, reconcile_s = 0, peak_kib = 0, file_bytes = 0;
  if (std::sscanf(line.c_str(), "%lf %lf %lf %lf", &apply_s, &reconcile_s, &peak_kib,
                  &file_bytes) != 4) {
    Die("unexpected child output: " + line, false);
  }
  out.Add("apply", Unit::kSeconds, apply_s);
  if (reconcile_s >= 0) {
    out.Add("apply again, nothing to change", Unit::kSeconds, reconcile_s);
  } else {
    // The message names the temporary directory: show the path from the root instead.
    std::string why = line.substr(line.find('\n') + 1);
    for (size_t at; (at = why.find(dir.path() + "/")) != std::string::npos;)
      why.erase(at, dir.path().size() + 1);
    out.Fail("apply again, nothing to change", Unit::kSeconds, why);
  }
  out.Add("peak memory of the apply above the state", Unit::kKiB, peak_kib);
  out.Add("authorized_keys written", Unit::kBytes, file_bytes);
}

// The largest number of repositories of the given shape whose answer fits in the limit.
int Capacity(const StateShape& shape, size_t* per_repository) {
  const auto answer_size = [&](int n) {
    StateShape s = shape;
    s.repositories = n;
    const std::string desired =
        EncodeDesired(MakeState(s, "/srv/borg/repos", "/srv/borg/.ssh/authorized_keys"));
    return EncodeAnswer(1, false, &desired).size();
  };
  *per_repository = (answer_size(1000) - answer_size(0)) / 1000;
  int lo = 0, hi = static_cast<int>(api::kMaxResponseBody / *per_repository) + 1000;
  while (lo < hi) {  // the largest n that fits lies in [lo, hi)
    const int mid = (lo + hi + 1) / 2;
    if (answer_size(mid) <= api::kMaxResponseBody) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--library") {
    return LibraryChild(std::atoi(argv[2]), argv[3]);
  }
  const bool quick = Quick();
  const std::vector<int> agent_sizes =
      quick ? std::vector<int>{100, 1000} : std::vector<int>{100, 1000, 10000};
  const std::vector<int> library_sizes =
      quick ? std::vector<int>{100, 1000, 10000} : std::vector<int>{100, 1000, 10000, 100000};
  const int rounds = quick ? 1 : 3;

  std::map<int, Figures> agent, library;
  // Rounds go over all sizes in turn, so a slow spell of the machine spreads over all of them.
  for (int round = 0; round < rounds; ++round) {
    for (const int size : agent_sizes) AgentRound(size, agent[size]);
    for (const int size : library_sizes) {
      if (size >= 100000 && round >= 1) continue;  // one round of the largest: it takes long
      LibraryRound(size, library[size]);
    }
  }
  PrintGrowth("Applying a desired state: the agent binary over HTTP", agent_sizes, agent,
              {fmt::format("{} keys per repository; {} round(s) per size. The applying poll runs "
                           "from the server holding the request to the agent's last log line "
                           "(every key granted is logged) as read from its pipe, which may lag "
                           "on a busy machine; with the poll after it, which reconciles and "
                           "scans, it runs from request to request at the server (1 ms poll "
                           "interval subtracted). Growth = this size / previous "
                           "size; linear is 10.",
                           kKeys, rounds)});
  PrintGrowth(
      "Applying a desired state: the apply library in-process", library_sizes, library,
      {fmt::format("100,000 repositories exceed the 8 MiB answer limit, so they cannot come over "
                   "the wire; this table runs the library on a state built in memory, one child "
                   "process per round ({} round(s), one of 100,000), with the root and the file "
                   "on tmpfs ({}): the figures leave the disk out. Peak memory: VmHWM during the "
                   "apply minus the resident size before it (the state itself is not counted).",
                   rounds, kLibraryParent)});

  Table capacity("What fits in the 8 MiB answer", "repositories per host", "bytes per repository");
  for (const auto& [label, shape] : std::vector<std::pair<std::string, StateShape>>{
           {"5 commented ed25519 keys each", {.keys = 5, .key_comments = true}},
           {"1 commented ed25519 key each", {.keys = 1, .key_comments = true}},
           {"5 ed25519 keys each, no comment (the states above)", {.keys = 5}},
       }) {
    size_t per_repository = 0;
    const int n = Capacity(shape, &per_repository);
    capacity.AddText(label, Thousands(n), std::to_string(per_repository));
  }
  capacity.Note(
      "From encoded answers: directory \"client-00000\", kind, state, a quota on every third, keys "
      "named \"key-N\" alternating append_only and normal, comments like "
      "\"backup@client-00000.example.org\"; the count is the largest whose whole answer is at "
      "most 8,388,608 bytes.");
  capacity.Print();
  return 0;
}
