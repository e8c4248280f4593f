// What the agent costs between changes, against curl posting the same request: the time from
// start to the first request, resident memory at rest and after many polls, and processor time
// and bytes on the wire per no-change poll on a reused connection, against curl making its
// requests back to back and against curl paced like the agent, one request per millisecond.
//
//   bench_poll_bench        (BENCH_QUICK=1: fewer polls and rounds)
//
// The agent is the real binary of this build, polling every millisecond a local server that
// serves a small desired state (three repositories in a temporary root). Samples of a client are
// taken by the server while it holds a request, so they fall exactly between two exchanges and no
// start-up cost enters the per-poll figures: for curl too, which is given many URLs in one run.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "common/measure.h"

namespace {

using namespace ulvane::bench;

std::vector<std::string> CurlArgs(const SyncServer& server, const std::string& body_file,
                                  int64_t requests) {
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
  for (int64_t i = 0; i < requests; ++i) args.push_back(server.url() + "/api/backup/sync");
  return args;
}

// The processor time one wake-up from a 1ms wait costs on this machine, what the agent pays once
// per poll beyond the exchange: a thread of its own waits `count` times, doing nothing else.
double BareWaitSeconds(int64_t count) {
  double seconds = 0;
  std::thread waiter([&] {
    const auto cpu = [] {
      timespec ts{};
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    };
    const double start = cpu();
    const timespec wait{0, 1'000'000};
    for (int64_t i = 0; i < count; ++i) ::ppoll(nullptr, 0, &wait, nullptr);
    seconds = (cpu() - start) / static_cast<double>(count);
  });
  waiter.join();
  return seconds;
}

// Samples of one client taken by the server at two request numbers.
struct Window {
  int64_t from = 0, to = 0;
  pid_t pid = -1;
  double cpu_from = 0, cpu_to = 0;
  uint64_t bytes_from = 0, bytes_to = 0;
  double time_from = 0, time_to = 0;  // arrival, seconds on the steady clock
  int64_t connections_from = 0, connections_to = 0;
};

}  // namespace

int main() {
  const bool quick = Quick();
  const int rounds_startup = quick ? 5 : 15;
  const int rounds_poll = quick ? 5 : 15;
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
      win.time_from = Seconds(seen.arrival.time_since_epoch());
      win.connections_from = server.Connections();
    } else if (seen.number == win.to) {
      win.cpu_to = CpuSeconds(win.pid);
      win.bytes_to = server.BytesUp() + server.BytesDown();
      win.time_to = Seconds(seen.arrival.time_since_epoch());
      win.connections_to = server.Connections();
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
  // Three clients per round, in an order that turns from round to round so that none always runs
  // after the same one: the agent, curl back to back, and curl paced like the agent (it waits
  // between requests, so it pays the wake-up from an idle wait that back-to-back requests skip).
  struct Figures {
    std::vector<double> cpu, bytes, pace, connections;
  };
  Figures agent_poll, curl_poll, paced_poll;
  std::vector<double> bare_wait;
  const auto sample = [&](Figures& into, const std::function<pid_t()>& start,
                          const std::function<void(pid_t, int64_t)>& finish) {
    const int64_t base = server.requests();
    pid_t pid = -1;
    {
      std::lock_guard lock(mu);  // no request is taken before the window is set
      pid = start();
      win = {.from = base + warm, .to = base + warm + window, .pid = pid};
    }
    finish(pid, base + warm + window);
    std::lock_guard lock(mu);
    const auto per_poll = [&](double from, double to) {
      return (to - from) / static_cast<double>(window);
    };
    into.cpu.push_back(per_poll(win.cpu_from, win.cpu_to));
    into.bytes.push_back(
        per_poll(static_cast<double>(win.bytes_from), static_cast<double>(win.bytes_to)));
    into.pace.push_back(per_poll(win.time_from, win.time_to));
    into.connections.push_back(static_cast<double>(win.connections_to - win.connections_from));
  };
  const auto run_agent = [&] {
    std::unique_ptr<AgentProcess> agent;
    sample(
        agent_poll,
        [&] {
          agent = std::make_unique<AgentProcess>(server, AgentOptions{.poll_interval = "1ms"});
          return agent->pid();
        },
        [&](pid_t, int64_t end) {
          if (!server.WaitForRequests(end, std::chrono::seconds(120)))
            Die("the agent stopped polling", false);
          agent->Stop();
        });
  };
  const auto run_curl = [&](Figures& into, std::vector<std::string> extra) {
    sample(
        into,
        [&] {
          std::vector<std::string> args = CurlArgs(server, body_file, warm + window);
          args.insert(args.begin() + 1, extra.begin(), extra.end());
          return Spawn(args).pid;
        },
        [&](pid_t pid, int64_t) {
          const Exit exit = Wait(pid);
          if (!WIFEXITED(exit.status) || WEXITSTATUS(exit.status) != 0) Die("curl failed", false);
        });
  };
  const std::vector<std::function<void()>> clients = {
      run_agent,
      [&] { run_curl(curl_poll, {}); },
      // curl's --rate spaces the starts of its requests; it keeps the connection meanwhile.
      [&] {
        run_curl(paced_poll, {"--rate", "1000/s"});
      },
      [&] { bare_wait.push_back(BareWaitSeconds(window)); },
  };
  for (int round = 0; round < rounds_poll; ++round) {
    for (size_t i = 0; i < clients.size(); ++i) clients[(round + i) % clients.size()]();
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

  // The load on a shared machine drifts between rounds more than within one: the ratio of the
  // clients of one round to each other, median over the rounds, holds better than the ratio of
  // the two medians.
  const auto round_ratios = [&](const std::vector<double>& reference) {
    std::vector<double> ratios;
    for (size_t i = 0; i < agent_poll.cpu.size() && i < reference.size(); ++i) {
      if (reference[i] > 0) ratios.push_back(agent_poll.cpu[i] / reference[i]);
    }
    const Summary r = Summarize(ratios);
    return fmt::format("{:.2f} ({:.2f}–{:.2f})", r.median, r.min, r.max);
  };
  Table poll("No-change poll", "agent", "curl, same request, reused connection");
  poll.Add("processor time per poll", Unit::kSeconds, agent_poll.cpu, curl_poll.cpu);
  poll.AddText("processor time per poll, ratio within each round", "–", "–",
               round_ratios(curl_poll.cpu));
  poll.Add("bytes sent + received per poll", Unit::kBytes, agent_poll.bytes, curl_poll.bytes);
  poll.Add("time from one request to the next", Unit::kSeconds, agent_poll.pace, curl_poll.pace);
  poll.Add(fmt::format("connections opened over {} polls", window), Unit::kCount,
           agent_poll.connections, curl_poll.connections);
  poll.Note(fmt::format(
      "{} interleaved rounds of {} polls each, after {} polls of warm-up; the processor time "
      "(all threads, schedstat) and the bytes (counted by a relay in front of the server) are "
      "sampled while the server holds a request, so curl's start-up is outside the window. "
      "curl makes its requests back to back; the agent waits 1ms (±10%) after each poll.",
      rounds_poll, window, warm));
  poll.Print();

  Table paced("No-change poll, against curl paced like the agent", "agent",
              "curl --rate 1000/s, reused connection");
  paced.Add("processor time per poll", Unit::kSeconds, agent_poll.cpu, paced_poll.cpu);
  paced.AddText("processor time per poll, ratio within each round", "–", "–",
                round_ratios(paced_poll.cpu));
  paced.Add("time from one request to the next", Unit::kSeconds, agent_poll.pace, paced_poll.pace);
  paced.Add(fmt::format("connections opened over {} polls", window), Unit::kCount,
            agent_poll.connections, paced_poll.connections);
  paced.Note(
      "The same rounds, with a third client in each: curl --rate 1000/s, which waits between "
      "its requests as the agent does between polls (at most one request per millisecond; "
      "the pace row shows what it made of that). Set against the table above, it shows what "
      "waking up from an idle wait costs once per request. The ratios within each round set "
      "each client against the others of its own round, the load of the machine alike.");
  paced.Note(fmt::format(
      "A bare 1ms wait (ppoll with no descriptors, in a thread of this program doing nothing "
      "else, {} times per round) costs {} of processor time per wake-up on this machine.",
      window, Format(Summarize(bare_wait), Unit::kSeconds)));
  paced.Print();
  return 0;
}
