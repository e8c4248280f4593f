// What every apply and reconcile pays for the authorized_keys file: render the block for a large
// desired state (10,000 repositories of 5 keys), find the block in the current file text, compare
// the two, and build the merged text. The goal is well under 100 ms for the render and compare.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "api/types.h"
#include "apply/authorized_keys.h"
#include "common/measure.h"

namespace {

using namespace ulvane;
using Clock = std::chrono::steady_clock;

api::DesiredState LargeState(int repositories, int keys_per_repository) {
  api::DesiredState desired;
  desired.repo_root = "/srv/borg";
  desired.authorized_keys_path = "/home/borg/.ssh/authorized_keys";
  // Received in an order unlike the rendering's, so that sorting does real work.
  for (int r = repositories - 1; r >= 0; --r) {
    api::DesiredRepository repository;
    char directory[32];
    std::snprintf(directory, sizeof directory, "client-%05d", (r * 7919) % repositories);
    repository.directory = directory;
    repository.kind = "borg";
    repository.state = r % 50 == 0 ? "disabled" : "active";
    if (r % 3 == 0) repository.quota_bytes = 50'000'000'000;
    for (int k = keys_per_repository - 1; k >= 0; --k) {
      api::DesiredKey key;
      key.name = "host-" + std::to_string(k) + " laptop";
      key.access_mode = k % 2 == 0 ? "append_only" : "normal";
      key.public_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI" + std::string(directory) +
                       std::to_string(k) + "Jq8vYx0cKfT3Zr5bN2mW user@host\n";
      repository.keys.push_back(std::move(key));
    }
    desired.repositories.push_back(std::move(repository));
  }
  return desired;
}

double Elapsed(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// CPU time of this thread: what the work costs without the waits for a CPU on a busy machine.
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main() {
  constexpr int kRepositories = 10'000;
  constexpr int kKeys = 5;
  const int rounds = bench::Quick() ? 5 : 15;
  const api::PackedState desired = LargeState(kRepositories, kKeys);
  // The file as it stands after the last apply: other lines, then the block.
  const std::string file = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIadmin admin@host\n" +
                           apply::RenderBlock(desired) + "# kept after the block\n";

  std::vector<double> render, extract, compare, merge, total, total_cpu;
  size_t block_size = 0;
  bool equal = false;
  for (int round = 0; round < rounds; ++round) {
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    const std::string block = apply::RenderBlock(desired);
    const auto t1 = Clock::now();
    const apply::ExtractedBlock found = apply::ExtractBlock(file);
    const auto t2 = Clock::now();
    equal = found.found && found.block == block;
    const auto t3 = Clock::now();
    total_cpu.push_back(CpuSeconds() - cpu0);
    const std::string merged = apply::Merge(file, block);
    const auto t4 = Clock::now();
    render.push_back(Elapsed(t1 - t0));
    extract.push_back(Elapsed(t2 - t1));
    compare.push_back(Elapsed(t3 - t2));
    merge.push_back(Elapsed(t4 - t3));
    total.push_back(Elapsed(t3 - t0));
    block_size = block.size();
    if (merged.size() != file.size()) bench::Die("unexpected merge size", false);
  }
  if (!equal) bench::Die("the block found differs from the one rendered", false);

  // The goal: render and compare well under 100 ms.
  const std::vector<double> goal(1, 0.1);
  bench::Table table("The managed block of 10,000 repositories × 5 keys, in memory", "measured",
                     "goal");
  table.Add("render", bench::Unit::kSeconds, render);
  table.Add("find the block in the file", bench::Unit::kSeconds, extract);
  table.Add("compare", bench::Unit::kSeconds, compare);
  table.Add("merge into the file text", bench::Unit::kSeconds, merge);
  table.Add("render + find + compare", bench::Unit::kSeconds, total, goal);
  table.Add("render + find + compare, processor time", bench::Unit::kSeconds, total_cpu, goal);
  table.Add("block", bench::Unit::kBytes, {static_cast<double>(block_size)});
  table.Note(std::to_string(rounds) +
             " rounds in this process; the block found equals the one rendered, so an apply "
             "would write nothing.");
  table.Print();
  return 0;
}
