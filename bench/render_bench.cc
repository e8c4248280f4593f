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

double Millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// CPU time of this thread: what the work costs without the waits for a CPU on a busy machine.
double CpuMillis() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  constexpr int kRepositories = 10'000;
  constexpr int kKeys = 5;
  constexpr int kRounds = 15;
  const api::DesiredState desired = LargeState(kRepositories, kKeys);
  // The file as it stands after the last apply: other lines, then the block.
  const std::string file = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIadmin admin@host\n" +
                           apply::RenderBlock(desired) + "# kept after the block\n";

  std::vector<double> render, extract, compare, merge, total, total_cpu;
  size_t block_size = 0;
  bool equal = false;
  for (int round = 0; round < kRounds; ++round) {
    const double cpu0 = CpuMillis();
    const auto t0 = Clock::now();
    const std::string block = apply::RenderBlock(desired);
    const auto t1 = Clock::now();
    const apply::ExtractedBlock found = apply::ExtractBlock(file);
    const auto t2 = Clock::now();
    equal = found.found && found.block == block;
    const auto t3 = Clock::now();
    total_cpu.push_back(CpuMillis() - cpu0);
    const std::string merged = apply::Merge(file, block);
    const auto t4 = Clock::now();
    render.push_back(Millis(t1 - t0));
    extract.push_back(Millis(t2 - t1));
    compare.push_back(Millis(t3 - t2));
    merge.push_back(Millis(t4 - t3));
    total.push_back(Millis(t3 - t0));
    block_size = block.size();
    if (merged.size() != file.size()) std::printf("unexpected merge size\n");
  }
  std::printf("%d repositories x %d keys: block %zu bytes, %s\n", kRepositories, kKeys, block_size,
              equal ? "unchanged (nothing would be written)" : "DIFFERS");
  std::printf(
      "median of %d rounds: render %.2f ms, extract %.2f ms, compare %.2f ms, "
      "merge %.2f ms\n",
      kRounds, Median(render), Median(extract), Median(compare), Median(merge));
  std::printf(
      "render + extract + compare: median %.2f ms, worst %.2f ms, median CPU time %.2f ms "
      "(goal: well under 100 ms)\n",
      Median(total), *std::max_element(total.begin(), total.end()), Median(total_cpu));
  return equal ? 0 : 1;
}
