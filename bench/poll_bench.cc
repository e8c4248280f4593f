// What the agent costs between changes, against curl posting the same request: the time from
// start to the first request, resident memory at rest and after many polls, and processor time
// and bytes on the wire per no-change poll on a reused connection.
//
//   bench_poll_bench        (BENCH_QUICK=1: fewer polls and rounds)
//
// The agent is the real binary of this build, polling every millisecond a local server that
// serves a small desired state (three repositories in a temporary root). Samples of a client are
// taken by the server while it holds a request, so they fall exactly between two exchanges and no
// start-up cost enters the per-poll figures: for curl too, which is given many URLs in one run.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>

#include "common/measure.h"

namespace {

using namespace ulvane::bench;

std::vector<std::string> CurlArgs(const SyncServer& server, const std::string& body_file,
                                  int requests) {
  std::vector<std::string> args = {"curl",
                                   "--silent",
                                   "--show-error",
                                   "--fail",
                                   "--compressed",
                                   "-H",
                                   "Content-Type: application/json",
                                   "-H",
                                   "Authorization: Bearer " + std::string(SyncServer::kToken),
                                   "--data-binary",
                                   "@" + body_file};
  for (int i = 0; i < requests; ++i) args.push_back(server.url() + "/api/backup/sync");
  return args;
}

// Samples of one client taken by the server at two request numbers.
struct Window {
  int64_t from = 0, to = 0;
  pid_t pid = -1;
  double cpu_from = 0, cpu_to = 0;
  uint64_t bytes_from = 0, bytes_to = 0;
};

}  // namespace

int main() {
  const bool quick = Quick();
  const int rounds_startup = quick ? 5 : 15;
  const int rounds_poll = quick ? 3 : 7;
  const int64_t warm = 20;                        // polls before the window opens
  const int64_t window = quick ? 200 : 1000;      // no-change polls measured per round
  const int64_t long_run = quick ? 1000 : 10000;  // polls for the memory figure

  TempDir dir("poll-bench");
  SyncServer server;
  const auto state = MakeState({.repositories = 3, .keys = 2}, dir.path() + "/repos",
                               dir.path() + "/authorized_keys");
  if (::mkdir((dir.path() + "/repos").c_str(), 0755) != 0) Die("mkdir");
  server.Publish(EncodeDesired(state));

  // --- start-up to the first request
  std::mutex mu;
  Clock::time_point arrival;
  Window win;
  server.SetHook([&](const SyncSeen& seen) {
    std::lock_guard lock(mu);
    arrival = seen.arrival;
    if (seen.number == win.from) {
      win.cpu_from = CpuSeconds(win.pid);
      win.bytes_from = server.BytesUp() + server.BytesDown();
    } else if (seen.number == win.to) {
      win.cpu_to = CpuSeconds(win.pid);
      win.bytes_to = server.BytesUp() + server.BytesDown();
    }
  });
  const auto first_request = [&](const std::function<pid_t()>& start) {
    const int64_t before = server.requests();
    const auto t0 = Clock::now();
    const pid_t pid = start();
    if (!server.WaitForRequests(before + 1, std::chrono::seconds(30)))
      Die("no request came", false);
    std::lock_guard lock(mu);
    return std::make_pair(pid, Seconds(arrival - t0));
  };

  const std::string body_file = dir.path() + "/body.json";
  std::vector<double> agent_startup, curl_startup, curl_rss;
  for (int round = 0; round < rounds_startup; ++round) {
    {
      std::unique_ptr<AgentProcess> agent;
      const double t =
          first_request([&] {
            agent = std::make_unique<AgentProcess>(server, AgentOptions{.poll_interval = "1h"});
            return agent->pid();
          }).second;
      agent_startup.push_back(t);
      agent->Stop();
    }
    if (round == 0) {
      // The agent's own request body, as it sends it once the state is applied: curl posts the
      // same bytes.
      AgentProcess agent(server, {.poll_interval = "1ms"});
      if (!server.WaitForRequests(server.requests() + 10, std::chrono::seconds(30)))
        Die("the agent stopped polling", false);
      agent.Stop();
      std::ofstream(body_file) << server.LastBody();
    }
    {
      auto [pid, t] = first_request([&] { return Spawn(CurlArgs(server, body_file, 1)).pid; });
      curl_startup.push_back(t);
      const Exit exit = Wait(pid);
      if (!WIFEXITED(exit.status) || WEXITSTATUS(exit.status) != 0) Die("curl failed", false);
      curl_rss.push_back(static_cast<double>(exit.max_rss_kib));
    }
  }

  // --- processor time and bytes per no-change poll, interleaved
  std::vector<double> agent_cpu, curl_cpu, agent_bytes, curl_bytes;
  for (int round = 0; round < rounds_poll; ++round) {
    {
      const int64_t base = server.requests();
      std::unique_ptr<AgentProcess> agent;
      {
        std::lock_guard lock(mu);  // no request is taken before the window is set
        agent = std::make_unique<AgentProcess>(server, AgentOptions{.poll_interval = "1ms"});
        win = {.from = base + warm, .to = base + warm + window, .pid = agent->pid()};
      }
      if (!server.WaitForRequests(base + warm + window, std::chrono::seconds(120)))
        Die("the agent stopped polling", false);
      agent->Stop();
      std::lock_guard lock(mu);
      agent_cpu.push_back((win.cpu_to - win.cpu_from) / static_cast<double>(window));
      agent_bytes.push_back(static_cast<double>(win.bytes_to - win.bytes_from) /
                            static_cast<double>(window));
    }
    {
      const int64_t base = server.requests();
      Child curl;
      {
        std::lock_guard lock(mu);  // no request is taken before the window is set
        curl = Spawn(CurlArgs(server, body_file, static_cast<int>(warm + window)));
        win = {.from = base + warm, .to = base + warm + window, .pid = curl.pid};
      }
      const Exit exit = Wait(curl.pid);
      if (!WIFEXITED(exit.status) || WEXITSTATUS(exit.status) != 0) Die("curl failed", false);
      std::lock_guard lock(mu);
      curl_cpu.push_back((win.cpu_to - win.cpu_from) / static_cast<double>(window));
      curl_bytes.push_back(static_cast<double>(win.bytes_to - win.bytes_from) /
                           static_cast<double>(window));
    }
  }

  // --- resident memory at rest and after many polls
  std::vector<double> rest, after, peak;
  {
    const int64_t base = server.requests();
    AgentProcess agent(server, {.poll_interval = "1ms"});
    if (!server.WaitForRequests(base + warm, std::chrono::seconds(60))) Die("no polls", false);
    rest.push_back(static_cast<double>(Memory(agent.pid()).rss_kib));
    if (!server.WaitForRequests(base + warm + long_run, std::chrono::seconds(600)))
      Die("the agent stopped polling", false);
    const ProcMemory m = Memory(agent.pid());
    after.push_back(static_cast<double>(m.rss_kib));
    peak.push_back(static_cast<double>(m.hwm_kib));
    agent.Stop();
  }

  Table startup("Start-up and resident memory", "agent", "curl, one request");
  startup.Add("start to the first request at the server", Unit::kSeconds, agent_startup,
              curl_startup);
  startup.Add("resident, at rest after " + std::to_string(warm) + " polls", Unit::kKiB, rest,
              curl_rss);
  startup.Add(fmt::format("resident, after {} more polls", Thousands(long_run)), Unit::kKiB, after,
              curl_rss);
  startup.Add(fmt::format("peak resident over {} polls", Thousands(warm + long_run)), Unit::kKiB,
              peak, curl_rss);
  startup.Note(fmt::format(
      "Start-up: {} interleaved rounds, from the spawn to the server holding the request. "
      "Memory: one agent polling every 1ms (VmRSS, VmHWM); curl's figure is its ru_maxrss.",
      rounds_startup));
  startup.Print();

  Table poll("No-change poll", "agent", "curl, same request, reused connection");
  poll.Add("processor time per poll", Unit::kSeconds, agent_cpu, curl_cpu);
  poll.Add("bytes sent + received per poll", Unit::kBytes, agent_bytes, curl_bytes);
  poll.Note(fmt::format(
      "{} interleaved rounds of {} polls each, after {} polls of warm-up; the processor time "
      "(all threads, schedstat) and the bytes (counted by a relay in front of the server) are "
      "sampled while the server holds a request, so curl's start-up is outside the window.",
      rounds_poll, window, warm));
  poll.Print();
  return 0;
}
