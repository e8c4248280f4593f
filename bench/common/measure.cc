/*
 * Gives the benchmarks their shared tools: exiting on failure with cleanup, summaries and markdown
 * tables of figures, child processes with their resource use and /proc readings, generated desired
 * states encoded as JSON, a local sync server and an agent process pointed at it. A benchmark
 * builds a state with MakeState, passes EncodeDesired's JSON to SyncServer::Publish, starts an
 * AgentProcess against the server's url and waits with WaitForRequests while a hook records each
 * request. TempDir and AgentProcess register themselves in cleanup lists guarded by one mutex, so
 * Die can kill agents and remove directories even though exit skips destructors.
 */
#include "common/measure.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/encode.h"

// Spawn and Die copy the parent's environment from here.
extern char** environ;

namespace ulvane::bench {

// Any value other than empty or "0" turns quick mode on, so "1" and "yes" both count.
bool Quick() {
  const char* quick = std::getenv("BENCH_QUICK");
  return quick != nullptr && *quick != '\0' && std::string_view(quick) != "0";
}

namespace {

// What Die cleans up, as exit skips the destructors: the agents still running (one left behind
// would poll a server that is gone for good) and the temporary directories.
std::mutex g_cleanup_mu;
// Process ids of agents that have not been stopped or destroyed yet; Die sends each one SIGKILL.
std::vector<pid_t> g_agents;
// Paths of TempDir directories that have not been destroyed yet; Die removes each one with rm -rf.
std::vector<std::string> g_temp_dirs;

}  // namespace

// errno is printed only when with_errno is set and errno is nonzero; callers pass false where
// errno has nothing to do with the failure. The cleanup mutex is held throughout, so a TempDir or
// AgentProcess on another thread cannot change the lists while they are being walked.
void Die(const std::string& what, bool with_errno) {
  if (with_errno && errno != 0) {
    std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), std::strerror(errno));
  } else {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
  }
  {
    std::lock_guard lock(g_cleanup_mu);
    for (const pid_t pid : g_agents) ::kill(pid, SIGKILL);
    for (const auto& dir : g_temp_dirs) {
      // Not through Run, which dies on failure itself.
      const char* argv[] = {"rm", "-rf", "--", dir.c_str(), nullptr};
      pid_t pid = -1;
      // A spawn failure is ignored so that the remaining directories are still removed.
      if (::posix_spawnp(&pid, "rm", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
  std::exit(1);
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Sorts its own copy. An even count averages the two middle values: {3, 1, 4, 2} sorts to {1, 2,
// 3, 4}, giving median 2.5, min 1 and max 4. Empty input returns a default Summary.
Summary Summarize(std::vector<double> values) {
  Summary s;
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  s.min = values.front();
  s.max = values.back();
  s.count = n;
  return s;
}

// Picks a scale by thresholds. 0.0042 s becomes "4.20 ms"; bytes move to KiB only from 10 KiB, so
// 5000 stays "5000 B" and 20480 becomes "20.0 KiB"; a kKiB value of 20480 becomes "20.0 MiB".
std::string Format(double value, Unit unit) {
  switch (unit) {
    case Unit::kSeconds:
      if (value >= 1) return fmt::format("{:.2f} s", value);
      if (value >= 1e-3) return fmt::format("{:.2f} ms", value * 1e3);
      return fmt::format("{:.1f} µs", value * 1e6);
    case Unit::kBytes:
      if (value >= 10 * 1024 * 1024) return fmt::format("{:.1f} MiB", value / (1024 * 1024));
      if (value >= 10 * 1024) return fmt::format("{:.1f} KiB", value / 1024);
      return fmt::format("{:.0f} B", value);
    case Unit::kKiB:
      if (value >= 10 * 1024) return fmt::format("{:.1f} MiB", value / 1024);
      return fmt::format("{:.0f} KiB", value);
    case Unit::kCount:
      // Whole counts print without decimals, so 7.0 gives "7" and 2.5 gives "2.5".
      return value == static_cast<double>(static_cast<int64_t>(value))
                 ? fmt::format("{}", static_cast<int64_t>(value))
                 : fmt::format("{:.1f}", value);
  }
  return "?";
}

std::string Format(const Summary& s, Unit unit) {
  const std::string min = Format(s.min, unit), max = Format(s.max, unit);
  // The range is shown only when both ends still differ once formatted: 1.001 ms and 1.004 ms both
  // read "1.00 ms", so only the median is printed.
  if (s.count <= 1 || min == max) return Format(s.median, unit);
  return fmt::format("{} ({}–{})", Format(s.median, unit), min, max);
}

// Adds a comma wherever a multiple of three digits remains to the right. The '-' check keeps a
// comma out after a sign: "-123456" gives "-123,456", not "-,123,456".
std::string Thousands(int64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && digits[i - 1] != '-' && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

Table::Table(std::string title, std::string measured, std::string reference)
    : title_(std::move(title)), measured_(std::move(measured)), reference_(std::move(reference)) {}

// Marks the table as holding medians, so Print adds "(median, min–max)" to the headers. The ratio
// is the measured median over the reference median, so 0.5 s against 0.05 s gives "10.00"; it
// shows a dash when the reference median is zero.
void Table::Add(const std::string& figure, Unit unit, const std::vector<double>& measured,
                const std::vector<double>& reference) {
  medians_ = true;
  const Summary m = Summarize(measured);
  if (reference.empty()) {
    rows_.push_back({figure, Format(m, unit), "–", "–"});
    return;
  }
  const Summary r = Summarize(reference);
  const std::string ratio = r.median != 0 ? fmt::format("{:.2f}", m.median / r.median) : "–";
  rows_.push_back({figure, Format(m, unit), Format(r, unit), ratio});
}

// Leaves medians_ unset, so a table with only text rows gets plain headers.
void Table::AddText(const std::string& figure, const std::string& measured,
                    const std::string& reference, const std::string& ratio) {
  rows_.push_back({figure, measured, reference, ratio});
}

// Writes a markdown table with the rows in the order they were added and the notes after a blank
// line. It flushes so the table goes out before anything written later to the same descriptor.
void Table::Print() const {
  std::printf("\n### %s\n\n", title_.c_str());
  const char* spread = medians_ ? " (median, min–max)" : "";
  std::printf("| figure | %s%s | %s%s | ratio |\n", measured_.c_str(), spread, reference_.c_str(),
              spread);
  std::printf("|---|---|---|---|\n");
  for (const auto& row : rows_) {
    std::printf("| %s | %s | %s | %s |\n", row[0].c_str(), row[1].c_str(), row[2].c_str(),
                row[3].c_str());
  }
  if (!notes_.empty()) std::printf("\n");
  for (const auto& note : notes_) std::printf("%s\n", note.c_str());
  std::fflush(stdout);
}

// With an empty parent, uses TMPDIR or else /tmp. mkdtemp fills in the XXXXXX inside the buffer,
// so path_ is taken from the pattern after the call, then registered for Die.
TempDir::TempDir(const std::string& prefix, const std::string& parent) {
  std::string pattern = parent;
  if (pattern.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    pattern = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  pattern += "/" + prefix + ".XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) Die("mkdtemp");
  path_ = pattern;
  std::lock_guard lock(g_cleanup_mu);
  g_temp_dirs.push_back(path_);
}

// Unregistered first so that a Die during or after this removal does not try the same path again.
TempDir::~TempDir() {
  {
    std::lock_guard lock(g_cleanup_mu);
    std::erase(g_temp_dirs, path_);
  }
  Run({"rm", "-rf", "--", path_});
}

namespace {

// "pipe" makes a pipe, "inherit" keeps the parent's descriptor, an empty string means /dev/null,
// and any other string is a file created or truncated with mode 0644. read_end points to three
// ints: [0] receives the read end for the caller, [2] the write end for Spawn to close, and [1] is
// unused.
void AddOutput(posix_spawn_file_actions_t* actions, int target, const std::string& to,
               int* read_end) {
  if (to == "pipe") {
    int fds[2];
    // O_CLOEXEC on both ends: the child keeps only the dup2 copy on target, so no stray write end
    // stays open, and the reader sees end of file once the child exits.
    if (::pipe2(fds, O_CLOEXEC) != 0) Die("pipe");
    posix_spawn_file_actions_adddup2(actions, fds[1], target);
    *read_end = fds[0];
    // The write end is closed in the parent after the spawn: keep it in the read end's slot
    // until then.
    read_end[2] = fds[1];
  } else if (to != "inherit") {
    posix_spawn_file_actions_addopen(actions, target, to.empty() ? "/dev/null" : to.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
}

}  // namespace

// Standard input is always /dev/null. posix_spawnp looks args[0] up through PATH. Any parent
// variable named in options.env is left out, so "NOTIFY_SOCKET" removes it and "X=1" replaces X.
Child Spawn(const std::vector<std::string>& args, const SpawnOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  int out[3] = {-1, -1, -1};
  int err[3] = {-1, -1, -1};
  AddOutput(&actions, 1, options.stdout_to, out);
  AddOutput(&actions, 2, options.stderr_to, err);

  // "NAME=value" sets, a bare "NAME" removes.
  const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto replaced = std::find_if(options.env.begin(), options.env.end(),
                                       [&](const auto& o) { return name_of(entry) == name_of(o); });
    if (replaced == options.env.end()) env.emplace_back(entry);
  }
  // Only "NAME=value" entries are added; a bare name served only to drop the parent's variable
  // above.
  for (const auto& o : options.env) {
    if (o.find('=') != std::string::npos) env.push_back(o);
  }
  // envp and argv point into env and args, which stay alive until the spawn below returns.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  Child child;
  const int rc = ::posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its copies of the write ends whether or not the spawn worked; a kept copy
  // would stop the reader from ever seeing end of file.
  if (out[2] >= 0) ::close(out[2]);
  if (err[2] >= 0) ::close(err[2]);
  if (rc != 0) {
    // posix_spawnp returns its error instead of setting errno, so it is copied over for Die's
    // message.
    errno = rc;
    Die("start " + args[0]);
  }
  child.out_fd = out[0];
  child.err_fd = err[0];
  return child;
}

// Retries wait4 when interrupted and reaps the child. CPU time is user plus system; ru_maxrss is
// in KiB on Linux.
Exit Wait(pid_t pid) {
  Exit exit;
  struct rusage usage {};
  while (::wait4(pid, &exit.status, 0, &usage) < 0) {
    if (errno != EINTR) Die("wait");
  }
  exit.cpu_seconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec +
                     usage.ru_stime.tv_usec * 1e-6;
  exit.max_rss_kib = usage.ru_maxrss;
  return exit;
}

// When out is given, stdout is forced to a pipe and read to end of file before waiting, so a child
// that writes more than a pipe holds cannot block against a parent stuck in wait. Any nonzero exit
// or death by signal goes to Die. wall_seconds includes the spawn and the reading.
Exit Run(const std::vector<std::string>& args, std::string* out, const SpawnOptions& options) {
  SpawnOptions with_pipe = options;
  if (out != nullptr) with_pipe.stdout_to = "pipe";
  const auto start = Clock::now();
  const Child child = Spawn(args, with_pipe);
  if (out != nullptr) {
    out->clear();
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(child.out_fd, buffer, sizeof buffer)) > 0) out->append(buffer, n);
    ::close(child.out_fd);
  }
  Exit exit = Wait(child.pid);
  exit.wall_seconds = Seconds(Clock::now() - start);
  if (!WIFEXITED(exit.status) || WEXITSTATUS(exit.status) != 0) {
    Die(args[0] + " failed (status " + std::to_string(exit.status) + ")", false);
  }
  return exit;
}

// Reads VmRSS and VmHWM, in kB, from /proc/<pid>/status; the offset 6 skips the label and strtol
// skips the spaces. A missing file or field leaves the ProcMemory defaults.
ProcMemory Memory(pid_t pid) {
  ProcMemory memory;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) memory.rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.starts_with("VmHWM:")) memory.hwm_kib = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return memory;
}

// Writing 5 to clear_refs resets the peak resident size to the current one, so a later
// Memory(pid).hwm_kib gives the peak since this call.
void ResetPeak(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.flush();
  if (!clear) Die("reset the peak resident size of " + std::to_string(pid));
}

// Counts the entries of /proc/<pid>/fd, skipping "." and "..". Returns 0 when the directory cannot
// be opened, for example after the process is gone.
int OpenDescriptors(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return 0;
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

// Adds up the first schedstat field, time on the CPU in nanoseconds, for every thread listed under
// task at the moment of the call. A file that cannot be read adds nothing.
double CpuSeconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) Die("open " + tasks);
  int64_t ns = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
    int64_t on_cpu = 0;
    if (schedstat >> on_cpu) ns += on_cpu;
  }
  ::closedir(dir);
  return static_cast<double>(ns) * 1e-9;
}

// The thread counts descriptors once per interval until stop_ is set and keeps the maximum. Only
// this thread writes peak_, so the separate load and store cannot lose a higher value.
DescriptorSampler::DescriptorSampler(pid_t pid, std::chrono::microseconds interval)
    : thread_([this, pid, interval] {
        while (!stop_.load()) {
          const int n = OpenDescriptors(pid);
          if (n > peak_.load()) peak_.store(n);
          std::this_thread::sleep_for(interval);
        }
      }) {}

DescriptorSampler::~DescriptorSampler() {
  Stop();
}

// Can be called more than once: a joined thread is no longer joinable, and the same peak comes
// back. The destructor relies on this.
int DescriptorSampler::Stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  return peak_.load();
}

// Reads until end of file or error, recording when the last chunk arrived, the total byte count
// and a tail. Above 8192 bytes the tail is cut to its last 4096: at 8000 + 500 = 8500, the first
// 4404 bytes go. So trimming happens about once per 4 KiB, not on every read.
PipeDrain::PipeDrain(int fd)
    : fd_(fd), thread_([this] {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
          std::lock_guard lock(mu_);
          last_ = Clock::now();
          bytes_ += static_cast<size_t>(n);
          tail_.append(buffer, static_cast<size_t>(n));
          if (tail_.size() > 8192) tail_.erase(0, tail_.size() - 4096);
        }
      }) {}

// The descriptor is closed only after the join, since the thread reads from it up to the end.
PipeDrain::~PipeDrain() {
  thread_.join();  // the writer has gone by now: the read sees the end
  ::close(fd_);
}

// Time of the last chunk read; a default time_point if nothing has arrived.
Clock::time_point PipeDrain::LastArrival() {
  std::lock_guard lock(mu_);
  return last_;
}

size_t PipeDrain::Bytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::string PipeDrain::Tail() {
  std::lock_guard lock(mu_);
  return tail_;
}

// ---- desired states -------------------------------------------------------------------------

namespace {

// Standard base64 with '=' padding. Three bytes become four characters; one leftover byte gives
// two characters and "==", two give three and "=". The 51-byte key blob gives 68 characters with
// no padding.
std::string Base64(const std::string& data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t v =
        (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == data.size()) {
    const uint32_t v = uint8_t(data[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    const uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// An ed25519 public key as OpenSSH writes it: the wire blob (type name, 32 key bytes) in base64.
std::string Ed25519Key(std::mt19937_64& random) {
  // put_string writes an SSH wire string: a four-byte big-endian length, then the bytes. The blob
  // is 4 + 11 + 4 + 32 = 51 bytes, and the key bytes come from the generator.
  std::string blob;
  const auto put_string = [&blob](const std::string& s) {
    const uint32_t n = static_cast<uint32_t>(s.size());
    blob += static_cast<char>(n >> 24);
    blob += static_cast<char>(n >> 16);
    blob += static_cast<char>(n >> 8);
    blob += static_cast<char>(n);
    blob += s;
  };
  put_string("ssh-ed25519");
  std::string key(32, '\0');
  for (auto& c : key) c = static_cast<char>(random());
  put_string(key);
  return "ssh-ed25519 " + Base64(blob);
}

}  // namespace

// The fixed seed makes every call with the same shape produce the same keys. Keys are drawn
// repository by repository, so repository r gets the same keys whatever the total. Directories are
// zero-padded to five digits ("client-00007") and grow wider past 99,999. Repositories 0, 3, 6 and
// so on get a quota, so 10 repositories have 4 quotas; even-numbered keys are append_only.
api::DesiredState MakeState(const StateShape& shape, const std::string& repo_root,
                            const std::string& authorized_keys) {
  std::mt19937_64 random(42);
  api::DesiredState state;
  state.repo_root = repo_root;
  state.authorized_keys_path = authorized_keys;
  state.repositories.reserve(static_cast<size_t>(shape.repositories));
  for (int r = 0; r < shape.repositories; ++r) {
    api::DesiredRepository repository;
    repository.directory = fmt::format("client-{:05}", r);
    repository.kind = "borg";
    repository.state = "active";
    if (r % 3 == 0) repository.quota_bytes = 50'000'000'000;
    for (int k = 0; k < shape.keys; ++k) {
      api::DesiredKey key;
      key.name = fmt::format("key-{}", k);
      key.access_mode = k % 2 == 0 ? "append_only" : "normal";
      key.public_key = Ed25519Key(random);
      if (shape.key_comments)
        key.public_key += fmt::format(" backup@{}.example.org", repository.directory);
      repository.keys.push_back(std::move(key));
    }
    state.repositories.push_back(std::move(repository));
  }
  return state;
}

// JSON built by hand in a fixed field order, with strings escaped by AppendJsonString. quota_bytes
// is left out when unset, and destroy is always written, possibly as an empty array.
std::string EncodeDesired(const api::DesiredState& state) {
  std::string out = "{\"repo_root\":";
  api::AppendJsonString(out, state.repo_root);
  out += ",\"authorized_keys_path\":";
  api::AppendJsonString(out, state.authorized_keys_path);
  out += ",\"repositories\":[";
  for (size_t r = 0; r < state.repositories.size(); ++r) {
    const auto& repository = state.repositories[r];
    if (r > 0) out += ',';
    out += "{\"directory\":";
    api::AppendJsonString(out, repository.directory);
    out += ",\"kind\":";
    api::AppendJsonString(out, repository.kind);
    out += ",\"state\":";
    api::AppendJsonString(out, repository.state);
    if (repository.quota_bytes) out += fmt::format(",\"quota_bytes\":{}", *repository.quota_bytes);
    out += ",\"keys\":[";
    for (size_t k = 0; k < repository.keys.size(); ++k) {
      const auto& key = repository.keys[k];
      if (k > 0) out += ',';
      out += "{\"name\":";
      api::AppendJsonString(out, key.name);
      out += ",\"access_mode\":";
      api::AppendJsonString(out, key.access_mode);
      out += ",\"public_key\":";
      api::AppendJsonString(out, key.public_key);
      out += '}';
    }
    out += "]}";
  }
  out += "],\"destroy\":[";
  for (size_t i = 0; i < state.destroy.size(); ++i) {
    if (i > 0) out += ',';
    api::AppendJsonString(out, state.destroy[i]);
  }
  out += "]}";
  return out;
}

// desired_version is always present, want_report only when true, and desired only when a pointer
// is given, spliced in as raw JSON. EncodeAnswer(1, false, nullptr) gives {"desired_version":1}.
std::string EncodeAnswer(int64_t version, bool want_report, const std::string* desired_json) {
  std::string out = fmt::format("{{\"desired_version\":{}", version);
  if (want_report) out += ",\"want_report\":true";
  if (desired_json != nullptr) {
    out += ",\"desired\":";
    out += *desired_json;
  }
  out += '}';
  return out;
}

// ---- the local server -------------------------------------------------------------------------

namespace {

// The address is zeroed, so its port is 0 and the kernel picks one; getsockname reads back which.
int ListenLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Die("bind");
  if (::listen(fd, 64) != 0) Die("listen");
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

// TCP_NODELAY lets small writes go out without Nagle's delay.
int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Die("connect");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

// Two layers: the httplib server on its own port, and a relay in front of it on another port.
// url() and port() give the relay, and each accepted connection gets a thread that copies bytes
// both ways and counts them. mu guards the sync fields below; relays_mu guards relays and
// relay_sockets.
struct SyncServer::Impl {
  httplib::Server http;
  std::thread http_thread;
  int http_port = 0;

  // The relay in front of it: counts what the clients send and receive.
  int relay_fd = -1;
  int relay_port = 0;
  std::thread accept_thread;
  std::atomic<bool> stopping{false};
  std::mutex relays_mu;
  std::vector<std::thread> relays;
  std::vector<int> relay_sockets;
  std::atomic<uint64_t> up{0}, down{0};
  std::atomic<int64_t> connections{0};

  mutable std::mutex mu;
  std::condition_variable seen;
  Hook hook;
  // Stays 0 until the first Publish.
  int64_t version = 0;
  std::string desired_json;
  // The observed_hash of the last request that carried an observed report.
  std::string reported_hash;
  int64_t requests = 0;
  // Size of the latest answer that included the desired state.
  size_t desired_answer_bytes = 0;
  std::string last_body;

  // Waits on both sockets; readable, hang-up or error all lead to a read, and a read of 0 or less
  // ends the relay. Writes loop over partial writes. up counts bytes from client to server, down
  // bytes back. Shutting down both sockets lets each peer see the end, while the destructor closes
  // the descriptors.
  void Relay(int client, int server) {
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buffer[65536];
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          done = true;
          break;
        }
        (i == 0 ? up : down) += static_cast<uint64_t>(n);
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t w = ::write(fds[1 - i].fd, buffer + sent, static_cast<size_t>(n - sent));
          if (w <= 0) {
            done = true;
            break;
          }
          sent += w;
        }
      }
      if (done) break;
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
  }
};

// The keep-alive settings let one agent connection carry many polls.
SyncServer::SyncServer() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.http.set_keep_alive_max_count(1 << 30);
  s.http.set_keep_alive_timeout(120);
  s.http.set_tcp_nodelay(true);
  s.http.set_payload_max_length(64 * 1024 * 1024);
  s.http.Post("/api/backup/sync", [&s](const httplib::Request& req, httplib::Response& res) {
    // A wrong token gets 401 and is not counted as a request.
    if (req.get_header_value("Authorization") != "Bearer " + std::string(kToken)) {
      res.status = 401;
      res.set_content(R"({"error":"unauthorized","message":"unknown agent token"})",
                      "application/json");
      return;
    }
    // Parsing without exceptions: a body that is not valid JSON gives a value that is not an
    // object, so the fields stay unset.
    const nlohmann::json request = nlohmann::json::parse(req.body, nullptr, false);
    SyncSeen seen;
    seen.arrival = Clock::now();
    seen.body_bytes = req.body.size();
    std::string hash;
    if (request.is_object()) {
      if (const auto it = request.find("applied_version");
          it != request.end() && it->is_number_integer())
        seen.applied_version = it->get<int64_t>();
      if (const auto it = request.find("observed_hash"); it != request.end() && it->is_string())
        hash = it->get<std::string>();
      seen.had_observed = request.contains("observed");
    }
    // The hook is copied under the lock but called outside it, so it can block or call accessors
    // such as version() that take mu.
    Hook hook;
    {
      std::lock_guard lock(s.mu);
      seen.number = ++s.requests;
      s.last_body = req.body;
      hook = s.hook;
    }
    if (hook) hook(seen);
    std::string answer;
    {
      std::lock_guard lock(s.mu);
      // With version 1, a request at applied_version 1 whose observed_hash "h" differs from the
      // stored hash gets {"desired_version":1,"want_report":true}. A request that also carries
      // observed stores "h" first, so it is not asked to report.
      if (seen.had_observed) s.reported_hash = hash;
      const bool behind = !seen.applied_version || *seen.applied_version < s.version;
      const bool want_report = !hash.empty() && hash != s.reported_hash;
      answer = EncodeAnswer(s.version, want_report, behind ? &s.desired_json : nullptr);
      // The size is recorded only for answers that carry the desired state.
      if (behind) s.desired_answer_bytes = answer.size();
    }
    // Wakes WaitForRequests so it checks the request count again.
    s.seen.notify_all();
    res.set_content(std::move(answer), "application/json");
  });
  // Listens on an ephemeral port on 127.0.0.1.
  s.http_port = s.http.bind_to_any_port("127.0.0.1");
  if (s.http_port <= 0) Die("bind the sync server");
  s.http_thread = std::thread([&s] { s.http.listen_after_bind(); });

  s.relay_fd = ListenLoopback(&s.relay_port);
  // Ends when stopping is set, since the destructor's shutdown makes accept fail, or on any
  // unexpected error; EINTR and ECONNABORTED are retried. Each client gets its own new connection
  // to the HTTP port.
  s.accept_thread = std::thread([&s] {
    for (;;) {
      const int client = ::accept4(s.relay_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (s.stopping.load()) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      ++s.connections;
      const int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const int server = ConnectLoopback(s.http_port);
      std::lock_guard lock(s.relays_mu);
      s.relay_sockets.push_back(client);
      s.relay_sockets.push_back(server);
      s.relays.emplace_back([&s, client, server] { s.Relay(client, server); });
    }
  });
  // The server answers only once it listens.
  while (!s.http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Stops accepting first so no new relay starts, then shuts down the relay sockets so each Relay's
// poll returns. Descriptors are closed only after the joins, so no thread reads one that is closed
// or reused. The HTTP server stops last.
SyncServer::~SyncServer() {
  Impl& s = *impl_;
  s.stopping.store(true);
  ::shutdown(s.relay_fd, SHUT_RDWR);
  s.accept_thread.join();
  ::close(s.relay_fd);
  {
    std::lock_guard lock(s.relays_mu);
    for (const int fd : s.relay_sockets) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& relay : s.relays) relay.join();
  for (const int fd : s.relay_sockets) ::close(fd);
  s.http.stop();
  s.http_thread.join();
}

// The relay's port, not the HTTP port, so all client traffic is counted.
int SyncServer::port() const {
  return impl_->relay_port;
}

std::string SyncServer::url() const {
  return fmt::format("http://127.0.0.1:{}", impl_->relay_port);
}

void SyncServer::SetHook(Hook hook) {
  std::lock_guard lock(impl_->mu);
  impl_->hook = std::move(hook);
}

// Each call raises the version, so every client whose applied version is lower gets this state on
// its next request.
void SyncServer::Publish(std::string desired_json) {
  std::lock_guard lock(impl_->mu);
  impl_->desired_json = std::move(desired_json);
  ++impl_->version;
}

int64_t SyncServer::version() const {
  std::lock_guard lock(impl_->mu);
  return impl_->version;
}

int64_t SyncServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t SyncServer::DesiredAnswerBytes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->desired_answer_bytes;
}

std::string SyncServer::LastBody() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_body;
}

uint64_t SyncServer::BytesUp() const {
  return impl_->up.load();
}

uint64_t SyncServer::BytesDown() const {
  return impl_->down.load();
}

int64_t SyncServer::Connections() const {
  return impl_->connections.load();
}

// True once n requests have been counted, false on timeout; rejected (401) requests do not count.
bool SyncServer::WaitForRequests(int64_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  return impl_->seen.wait_for(lock, timeout, [&] { return impl_->requests >= n; });
}

// ---- the agent --------------------------------------------------------------------------------

std::string AgentPath() {
  return ULVANE_AGENT_PATH;
}

// Points the agent at the relay with the server's token; the bare names remove those variables
// from the inherited environment. stderr goes to a PipeDrain when log_to_pipe is set, otherwise to
// /dev/null. The pid is registered for Die under the cleanup lock.
AgentProcess::AgentProcess(const SyncServer& server, const AgentOptions& options) {
  SpawnOptions spawn;
  spawn.env = {"ULVANE_BACKUP_SERVER=" + server.url(),
               "ULVANE_BACKUP_TOKEN=" + std::string(SyncServer::kToken),
               "ULVANE_BACKUP_POLL_INTERVAL=" + options.poll_interval,
               "ULVANE_BACKUP_RESCAN_INTERVAL=" + options.rescan_interval,
               "ULVANE_BACKUP_TIMEOUT=60s",
               "ULVANE_BACKUP_METRICS_FILE",
               "ULVANE_BACKUP_DESTROY_DELAY",
               "NOTIFY_SOCKET"};
  spawn.stderr_to = options.log_to_pipe ? "pipe" : "";
  child_ = Spawn({AgentPath()}, spawn);
  std::lock_guard lock(g_cleanup_mu);
  g_agents.push_back(child_.pid);
  if (child_.err_fd >= 0) log_ = std::make_unique<PipeDrain>(child_.err_fd);
}

// log_ is destroyed after this body runs, so the child is already killed and reaped when the
// PipeDrain joins, and its read sees end of file.
AgentProcess::~AgentProcess() {
  {
    std::lock_guard lock(g_cleanup_mu);
    std::erase(g_agents, child_.pid);
  }
  if (!stopped_) {
    ::kill(child_.pid, SIGKILL);
    (void)Wait(child_.pid);
  }
}

// Sends SIGTERM and expects exit status 0, otherwise Die. log_ is reset only after the wait, so
// the drain thread has reached end of file and its join returns.
Exit AgentProcess::Stop() {
  ::kill(child_.pid, SIGTERM);
  const Exit exit = Wait(child_.pid);
  stopped_ = true;
  {
    std::lock_guard lock(g_cleanup_mu);
    std::erase(g_agents, child_.pid);
  }
  log_.reset();
  if (!WIFEXITED(exit.status) || WEXITSTATUS(exit.status) != 0) {
    Die("the agent did not stop cleanly (status " + std::to_string(exit.status) + ")", false);
  }
  return exit;
}

}  // namespace ulvane::bench
