// The agent's memory around a large desired state, against two goals: while it applies a state,
// the agent should not need more than twice the answer's size above its idle figure, and once
// done it should rest within its idle figure plus what it must remember (the desired state and
// the observed state it reports).
//
//   bench_memory_bench        (BENCH_QUICK=1: 2,000 repositories and one round)
//
// One round: the agent starts against a local server that serves an empty state and polls every
// millisecond; then the server publishes 10,000 repositories of five ed25519 keys, and after that
// the same state again under a new version, so that the agent applies it a second time.
#include <malloc.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "api/decode.h"
#include "common/measure.h"
#include "observe/scan.h"

namespace {

using namespace ulvane;
using namespace ulvane::bench;

struct Round {
  double idle = 0, peak_first = 0, rest_first = 0, peak_again = 0, rest_again = 0;
  double answer = 0, desired = 0, observed = 0;
  double held = 0;  // bytes the decoded desired state and the scanned observed state take
};

// Bytes allocated on the heap, all arenas.
double HeapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

// What the state the agent remembers takes in memory, measured in this process the way the agent
// holds it: the desired state decoded from the answer, the observed state from a scan of the
// root. Run while no other thread allocates.
double HeldStateBytes(const std::string& answer, const std::string& root) {
  const double before = HeapInUse();
  auto decoded = api::DecodeSyncResponse(answer);
  if (!decoded || !decoded->desired) Die("the answer does not decode", false);
  const auto desired = std::make_shared<const api::PackedState>(std::move(*decoded->desired));
  decoded = {};
  std::vector<std::string> names;
  for (const auto& repository : desired->repositories()) names.emplace_back(repository.directory);
  auto scanned = observe::Scan(root, names);
  if (!scanned) Die("scan: " + scanned.error().message(), false);
  const auto observed = std::make_shared<const api::ObservedState>(std::move(*scanned));
  names = {};
  return HeapInUse() - before;
}

Round RunRound(int repositories) {
  constexpr int64_t kSettle = 30;  // polls after a change before the resting figure is taken
  // On tmpfs: the disk plays no part in these figures, and removing the repositories from a busy
  // disk after each round would take longer than the round.
  TempDir dir("memory-bench", "/dev/shm");
  const std::string root = dir.path() + "/repos";
  if (::mkdir(root.c_str(), 0755) != 0) Die("mkdir " + root);
  const std::string keys = dir.path() + "/authorized_keys";
  const std::string empty = EncodeDesired(MakeState({.repositories = 0}, root, keys));
  const std::string large =
      EncodeDesired(MakeState({.repositories = repositories, .keys = 5}, root, keys));

  SyncServer server;
  server.Publish(empty);
  std::mutex mu;
  pid_t pid = -1;
  Round round;
  round.desired = static_cast<double>(large.size());
  int64_t next_change = kSettle;
  int changes = 0;
  server.SetHook([&](const SyncSeen& seen) {
    std::lock_guard lock(mu);
    if (seen.had_observed) round.observed = static_cast<double>(seen.body_bytes);
    if (seen.number != next_change) return;
    const ProcMemory m = Memory(pid);
    switch (changes++) {
      case 0:
        round.idle = static_cast<double>(m.rss_kib);
        break;
      case 1:
        round.peak_first = static_cast<double>(m.hwm_kib);
        round.rest_first = static_cast<double>(m.rss_kib);
        break;
      case 2:
        round.peak_again = static_cast<double>(m.hwm_kib);
        round.rest_again = static_cast<double>(m.rss_kib);
        return;
    }
    // The next request gets the large state (again, under a new version).
    ResetPeak(pid);
    server.Publish(large);
    next_change = seen.number + kSettle;
  });
  std::unique_ptr<AgentProcess> agent;
  {
    std::lock_guard lock(mu);
    agent = std::make_unique<AgentProcess>(server, AgentOptions{.poll_interval = "1ms"});
    pid = agent->pid();
  }
  if (!server.WaitForRequests(3 * kSettle + 10, std::chrono::seconds(300)))
    Die("the agent stopped polling", false);
  agent->Stop();
  std::lock_guard lock(mu);
  if (changes != 3) Die("the rounds did not complete", false);
  round.answer = static_cast<double>(server.DesiredAnswerBytes());
  round.held = HeldStateBytes(EncodeAnswer(1, false, &large), root);
  return round;
}

}  // namespace

int main() {
  const bool quick = Quick();
  const int repositories = quick ? 2000 : 10000;
  const int rounds = quick ? 1 : 3;
  std::vector<Round> results;
  for (int i = 0; i < rounds; ++i) results.push_back(RunRound(repositories));

  const auto column = [&](auto field, double scale = 1) {
    std::vector<double> values;
    for (const auto& r : results) values.push_back(r.*field * scale);
    return values;
  };
  const auto goal = [&](auto extra) {
    std::vector<double> values;
    for (const auto& r : results) values.push_back(r.idle + extra(r));
    return values;
  };
  const auto peak_goal = goal([](const Round& r) { return 2 * r.answer / 1024; });
  const auto rest_goal = goal([](const Round& r) { return (r.desired + r.observed) / 1024; });
  const auto held_goal = goal([](const Round& r) { return r.held / 1024; });
  // The poll that brings the same state again, from the resting figure before it.
  std::vector<double> rise_again, rise_goal;
  for (const auto& r : results) {
    rise_again.push_back(r.peak_again - r.rest_first);
    rise_goal.push_back(2 * r.answer / 1024);
  }

  Table table(
      fmt::format("Memory around a large state: {} repositories × 5 keys", Thousands(repositories)),
      "agent", "goal");
  table.Add("resident, idle (empty state applied)", Unit::kKiB, column(&Round::idle));
  table.Add("answer carrying the state", Unit::kBytes, column(&Round::answer));
  table.Add("what the agent must remember: desired + observed as sent", Unit::kBytes, [&] {
    std::vector<double> values;
    for (const auto& r : results) values.push_back(r.desired + r.observed);
    return values;
  }());
  table.Add("what the agent must remember: desired + observed as held in memory", Unit::kBytes,
            column(&Round::held));
  table.Add("peak resident, first apply", Unit::kKiB, column(&Round::peak_first), peak_goal);
  table.Add("resident at rest after it, against the state as sent", Unit::kKiB,
            column(&Round::rest_first), rest_goal);
  table.Add("resident at rest after it, against the state as held", Unit::kKiB,
            column(&Round::rest_first), held_goal);
  table.Add("peak resident, the same state again", Unit::kKiB, column(&Round::peak_again),
            peak_goal);
  table.Add("the same state again: peak above the resting figure before it", Unit::kKiB, rise_again,
            rise_goal);
  table.Add("resident at rest afterwards, against the state as sent", Unit::kKiB,
            column(&Round::rest_again), rest_goal);
  table.Add("resident at rest afterwards, against the state as held", Unit::kKiB,
            column(&Round::rest_again), held_goal);
  table.Note(fmt::format(
      "{} round(s), each a new agent polling every 1 ms. Goals: a peak ≤ idle + 2 × answer (the "
      "poll that brings the same state again also against its own rise: ≤ 2 × answer above the "
      "resting figure before it); rest ≤ idle + the state the agent remembers, counted two ways: "
      "as sent (the desired state's JSON and the observed state's report) and as held (the heap "
      "the decoded desired state and a scan's observed state take, measured in this process). "
      "Peaks are VmHWM since the state was published, rests VmRSS {} polls later. A ratio above "
      "1.00 misses the goal.",
      rounds, 30));
  table.Print();
  return 0;
}
