// The one long-lived object of the process: remembers what was applied and observed, writes the
// log, and runs the polling loop. Everything here runs on one thread; only the Context and the
// Wakeup cross threads (signal handlers cancel and wake).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/metrics.h"
#include "api/client.h"
#include "api/types.h"
#include "apply/applier.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log_text.h"
#include "base/writer.h"
#include "config/config.h"
#include "sys/wait_or_cancel.h"

namespace ulvane::agent {

// The version fixed at build time, sent with every sync request and printed by --version.
inline constexpr std::string_view kVersion = ULVANE_VERSION;

// Waits never exceed this, whatever the poll interval and the failures.
inline constexpr base::Duration kMaxWait = std::chrono::minutes(5);

class Agent {
 public:
  using Clock = std::chrono::steady_clock;
  // Gives the time of day.
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  // Gives the monotonic time, which the intervals are measured on: the rescan interval, the
  // durations of polls and scans.
  using MonotonicClock = std::function<Clock::time_point()>;
  // Waits between polls, as sys::WaitOrCancel does: until `ctx` is cancelled, `poll_now` (may be
  // null) is woken, or `timeout` has passed on the monotonic clock.
  using PollWait = std::function<sys::WaitEnd(const base::Context& ctx, base::Wakeup* poll_now,
                                              base::Duration timeout)>;

  // `log` receives every log line and must outlive the agent. Cannot fail.
  Agent(const config::Config& config, base::Writer& log);

  // The polling loop: logs the start line, polls at once and then on the jittered timer, backing
  // off after failures. Returns (always without error) once `ctx` is cancelled; cancellation is
  // noticed between polls, and an exchange in flight is aborted by the same context. A request
  // on `poll_now` (may be null) ends the wait between polls at once, also one made during a poll,
  // and the poll it brings reconciles and rescans whether or not a rescan is due. After each
  // poll that the stop did not cut short, the service manager gets StatusText().
  [[nodiscard]] base::Status Run(const base::Context& ctx, base::Wakeup* poll_now = nullptr);

  // The service status that Run reports after each poll. "last poll ok; applied version <n>"
  // (or "none") while every step succeeded; otherwise the failed step with the first line of
  // its error, as its log line names it, and the time of the last poll in which everything
  // succeeded: "reconcile failed: <error>; last good poll 2026-12-16T05:12:51Z" (UTC, or
  // "never"). The steps are named in the order a poll runs them, and the first failed one wins.
  // Reconciling and scanning only happen when due: until they run again, their last failure
  // stands, as nothing shows that it has gone.
  std::string StatusText() const;

  // Replaces the system clock as the source of the time of day (for the status).
  void UseWallClock(WallClock clock) { wall_clock_ = std::move(clock); }

  // Replace the steady clock and the wait between polls that passes time on it: with both, the
  // caller decides when an interval has passed.
  void UseMonotonicClock(MonotonicClock clock) { monotonic_clock_ = std::move(clock); }
  void UsePollWait(PollWait wait) { poll_wait_ = std::move(wait); }

  // One poll: purge the trash (with a destroy delay), reconcile and rescan when due or requested
  // (and after a purge that removed something), sync (twice when the server wants the
  // full report), then apply the desired state the final answer carries. Then, unless in a dry
  // run, the metrics file (when configured) is replaced; failing to write it fails nothing and is
  // logged as "metrics: <error>", once until the failure changes or a write succeeds.
  [[nodiscard]] base::Status Poll(const base::Context& ctx);

  // The time to wait after `failures` consecutive failed polls: the poll interval doubled per
  // failure, capped at five minutes, with ±10 % jitter.
  base::Duration Wait(int failures);

  // The steps around the sync exchange.
  // With a destroy delay and an applied state, purges the trash of its root: a failure is logged
  // (once until it changes) and fails nothing.
  void PurgeTrash();
  bool ShouldRescan() const;
  void Reconcile();
  [[nodiscard]] base::Status Rescan();
  std::pair<std::string, std::vector<std::string>> ScanTargets() const;
  // Takes the desired state out of `response`: it is kept, not copied, once applied. An answer
  // that carried the held state (desired_is_held) applies that one.
  [[nodiscard]] base::Status ApplyDesired(api::SyncResponse response);

  // What the agent remembers between polls, for inspection.
  const std::optional<int64_t>& applied_version() const { return applied_version_; }
  const std::shared_ptr<const api::ObservedState>& observed() const { return observed_; }
  const std::string& observed_hash() const { return observed_hash_; }
  bool drift_pending() const { return drift_pending_; }

 private:
  std::string AppliedVersionText() const;
  [[nodiscard]] base::Status PollSteps(const base::Context& ctx);

  // One line per change an apply or reconcile made (in dry-run mode: would make), after the
  // lines that sum it up: directories created, key lines granted, revoked or changed,
  // repositories destroyed.
  void LogChanges(const apply::ApplyResult& result);

  // Every piece of text in a log line may come from outside (an error carries the server's
  // message, paths, the operator's URL): escaped and bounded, so it can neither forge a line,
  // reach the terminal as a control sequence nor flood the log. Numbers pass unchanged; the
  // format strings themselves are fixed.
  template <class T>
  static decltype(auto) LogArg(const T& value) {
    if constexpr (std::is_same_v<T, base::Error>) {
      return base::LogText(value.message());
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return base::LogText(value);
    } else {
      return (value);
    }
  }

  // Writes one log line. Every line names its severity: a journal reading the log files it
  // accordingly, so that "journalctl -p warning" lists exactly the problems. Changes the agent
  // makes to the host are notices (base::Severity::kNotice).
  template <class... Args>
  void Logf(base::Severity severity, fmt::format_string<Args...> format, Args&&... args) {
    std::string line = "ulvane-backup-agent: ";
    fmt::format_to(std::back_inserter(line), fmt::runtime(static_cast<fmt::string_view>(format)),
                   LogArg(args)...);
    line += '\n';
    log_.WriteLine(severity, line);
  }

  const config::Config config_;
  std::unique_ptr<api::Client> client_;
  const apply::Applier applier_;
  base::Writer& log_;
  std::optional<int64_t> applied_version_;
  std::shared_ptr<const api::PackedState> desired_;
  // The digest of the bytes desired_ came in: an answer spelling them again is not decoded.
  std::optional<sys::Sha256Digest> desired_digest_;
  std::shared_ptr<const api::ObservedState> observed_;
  std::string observed_hash_;
  std::optional<Clock::time_point> last_scan_;  // nullopt is the zero time: a rescan is due
  bool rescan_requested_ = false;               // the next poll rescans whatever the time
  bool drift_pending_ = false;
  Metrics metrics_;
  std::mt19937_64 random_;
  WallClock wall_clock_ = [] { return std::chrono::system_clock::now(); };
  MonotonicClock monotonic_clock_ = [] { return Clock::now(); };
  PollWait poll_wait_ = sys::WaitOrCancel;
  // The failures the status can name, each as "<what its log line says>: <first line of the
  // error>"; empty once the step last succeeded. The sync and the apply are the latest poll's.
  std::string reconcile_failure_;
  std::string scan_failure_;
  std::string poll_failure_;
  std::string purge_failure_;          // the last purge error logged; "" after a clean purge
  std::set<std::string> told_purges_;  // trash entries a dry run has already named
  std::optional<std::chrono::system_clock::time_point> last_good_poll_;
  // Whether the poll in progress leaves much freed memory with the allocator: it exchanged much
  // with the server, or reconciled and rescanned (reading the authorized_keys file, walking the
  // repositories).
  bool poll_freed_much_ = false;
};

// Makes the agent for `config`.
std::unique_ptr<Agent> New(const config::Config& config, base::Writer& log);

}  // namespace ulvane::agent
