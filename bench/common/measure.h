// What every benchmark shares: medians with their spread, the markdown table they print, child
// processes and what /proc tells about them, generated desired states, and a local sync server
// the agent binary (or curl) talks to. The machine a benchmark runs on is usually shared, so every
// figure is the median of interleaved rounds and is set against a reference taken in the same run.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/types.h"

namespace ulvane::bench {

using Clock = std::chrono::steady_clock;

// BENCH_QUICK=1 (any value but "" and "0"): smaller sizes and fewer rounds, for trying things out.
bool Quick();

// Prints the reason on standard error, with errno's text when `with_errno`, and exits with
// status 1.
[[noreturn]] void Die(const std::string& what, bool with_errno = true);

double Seconds(Clock::duration d);

// The median of the values, with their smallest and largest.
struct Summary {
  double median = 0;
  double min = 0;
  double max = 0;
  size_t count = 0;
};
Summary Summarize(std::vector<double> values);

// How a figure is shown: its unit decides the scale and the number format.
enum class Unit { kSeconds, kBytes, kKiB, kCount };
std::string Format(double value, Unit unit);
// "1.23 ms (1.20–1.31)"; a single value shows without the spread.
std::string Format(const Summary& s, Unit unit);

// "1,000,000".
std::string Thousands(int64_t n);

// A markdown table: figure | <measured> (median, spread) | <reference> (median, spread) | ratio.
class Table {
 public:
  Table(std::string title, std::string measured = "agent", std::string reference = "reference");
  // One row; the ratio is measured median / reference median. An empty reference leaves the
  // reference and ratio cells with "–".
  void Add(const std::string& figure, Unit unit, const std::vector<double>& measured,
           const std::vector<double>& reference = {});
  // A row of text cells, for values that are not medians of rounds.
  void AddText(const std::string& figure, const std::string& measured,
               const std::string& reference = "–", const std::string& ratio = "–");
  void Note(const std::string& line) { notes_.push_back(line); }
  void Print() const;

 private:
  std::string title_, measured_, reference_;
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::string> notes_;
  bool medians_ = false;  // some row holds medians: the headers say so
};

// A temporary directory under `parent` (by default $TMPDIR, or /tmp), removed with its contents
// on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix, const std::string& parent = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A started program. Standard input is /dev/null; standard output and error go where given:
// "" is /dev/null, "inherit" is this process's own, "pipe" hands them to `out_fd` / `err_fd` for
// the caller to read, anything else is a file. By default errors show and output is dropped.
struct SpawnOptions {
  // Added to (or replacing in) this process's environment; a bare "NAME" removes NAME.
  std::vector<std::string> env{};  // braced: may be left out of a designated initializer
  std::string stdout_to{};
  std::string stderr_to{"inherit"};
};
struct Child {
  pid_t pid = -1;
  int out_fd = -1;  // read end of the pipe, when one was asked for
  int err_fd = -1;
};
Child Spawn(const std::vector<std::string>& args, const SpawnOptions& options = {});

struct Exit {
  int status = 0;           // as waitpid gives it
  double cpu_seconds = 0;   // user + system
  long max_rss_kib = 0;     // ru_maxrss
  double wall_seconds = 0;  // from the call of Run, for Run only
};
Exit Wait(pid_t pid);
// Runs a program to its end; its standard output is returned in `out` when not null. Dies unless
// it exits with status 0.
Exit Run(const std::vector<std::string>& args, std::string* out = nullptr,
         const SpawnOptions& options = {});

// What /proc tells about a running process.
struct ProcMemory {
  long rss_kib = 0;  // VmRSS
  long hwm_kib = 0;  // VmHWM, the peak resident size since start or ResetPeak
};
ProcMemory Memory(pid_t pid);
// Starts the peak resident size (VmHWM) over from the current size.
void ResetPeak(pid_t pid);
int OpenDescriptors(pid_t pid);
// Processor time of all the process's threads, in seconds, to the nanosecond (schedstat).
double CpuSeconds(pid_t pid);

// Samples the number of open descriptors of a process every `interval` until stopped; the
// largest count is kept.
class DescriptorSampler {
 public:
  explicit DescriptorSampler(pid_t pid,
                             std::chrono::microseconds interval = std::chrono::microseconds(500));
  ~DescriptorSampler();
  int Stop();  // the largest count seen

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_{0};
  std::thread thread_;
};

// Reads a pipe to its end in a thread, noting when the last bytes arrived.
class PipeDrain {
 public:
  explicit PipeDrain(int fd);
  ~PipeDrain();
  Clock::time_point LastArrival();
  size_t Bytes();
  std::string Tail();  // the last few KiB, for error messages

 private:
  int fd_;
  std::mutex mu_;
  Clock::time_point last_{};
  size_t bytes_ = 0;
  std::string tail_;
  std::thread thread_;
};

// ---- desired states -------------------------------------------------------------------------

struct StateShape {
  int repositories = 0;
  int keys = 5;               // per repository
  bool key_comments = false;  // "ssh-ed25519 AAAA… backup@client-00001.example.org"
};
// Repositories "client-00000" … with `keys` distinct ed25519 keys each, every third with a quota,
// alternating access modes; repo_root and authorized_keys_path as given.
api::DesiredState MakeState(const StateShape& shape, const std::string& repo_root,
                            const std::string& authorized_keys);
// The `desired` member as a server sends it (compact JSON).
std::string EncodeDesired(const api::DesiredState& state);
// A whole 200 answer: desired_version, then want_report when asked, then desired when given.
std::string EncodeAnswer(int64_t version, bool want_report, const std::string* desired_json);

// ---- the local server -------------------------------------------------------------------------

// What the server knows of one sync request when the hook runs.
struct SyncSeen {
  int64_t number = 0;  // 1 for the first request
  Clock::time_point arrival;
  std::optional<int64_t> applied_version;
  bool had_observed = false;
  size_t body_bytes = 0;
};

// A sync endpoint on 127.0.0.1 that behaves like the central server: it answers with the desired
// state while the request's applied_version is behind the current version, and asks for the full
// report while the observed_hash differs from the last one reported. The hook runs for each
// request before the answer is made, while the client waits, so a sample of the client taken
// there falls between two exchanges. Connections pass through a relay that counts the bytes
// either way.
class SyncServer {
 public:
  using Hook = std::function<void(const SyncSeen&)>;
  SyncServer();
  ~SyncServer();
  // The relay's port (where clients connect).
  int port() const;
  std::string url() const;
  void SetHook(Hook hook);
  // A new desired state under a new version; `desired_json` from EncodeDesired.
  void Publish(std::string desired_json);
  int64_t version() const;
  int64_t requests() const;
  // The size of the last answer carrying the desired state.
  size_t DesiredAnswerBytes() const;
  // The last request's body.
  std::string LastBody() const;
  // Bytes from clients to the server and back, through the relay, since start.
  uint64_t BytesUp() const;
  uint64_t BytesDown() const;
  // Connections clients opened to the relay since start: a client that reuses its connection
  // opens none between two requests.
  int64_t Connections() const;
  // Blocks until `n` requests have been seen or `timeout` passes; false on time-out.
  bool WaitForRequests(int64_t n, std::chrono::milliseconds timeout);

  static constexpr std::string_view kToken = "bench-token";

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- the agent --------------------------------------------------------------------------------

// The agent binary of this build.
std::string AgentPath();

// An agent process polling `server` every `poll_interval`, rescanning only when it must.
struct AgentOptions {
  std::string poll_interval = "1ms";
  std::string rescan_interval = "1h";
  bool log_to_pipe = false;  // standard error into a PipeDrain (otherwise /dev/null)
};
class AgentProcess {
 public:
  AgentProcess(const SyncServer& server, const AgentOptions& options = {});
  ~AgentProcess();  // stops it when still running
  pid_t pid() const { return child_.pid; }
  PipeDrain* log() { return log_.get(); }
  // SIGTERM, then waits; dies unless it exits with status 0.
  Exit Stop();

 private:
  Child child_;
  std::unique_ptr<PipeDrain> log_;
  bool stopped_ = false;
};

}  // namespace ulvane::bench
