// The one long-lived object of the process: remembers what was applied and observed, writes the
// log, and runs the polling loop. Everything here runs on one thread; only the Context and the
// Wakeup cross threads (signal handlers cancel and wake).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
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

namespace ulvane::agent {

// The version fixed at build time, sent with every sync request and printed by --version.
inline constexpr std::string_view Version = ULVANE_VERSION;

// Waits never exceed this, whatever the poll interval and the failures.
inline constexpr base::Duration kMaxWait = std::chrono::minutes(5);

class Agent {
 public:
  using Clock = std::chrono::steady_clock;

  // `log` receives every log line and must outlive the agent. Cannot fail.
  Agent(const config::Config& config, base::Writer& log);

  // The polling loop: logs the start line, polls at once and then on the jittered timer, backing
  // off after failures. Returns (always without error) once `ctx` is cancelled; cancellation is
  // noticed between polls, and an exchange in flight is aborted by the same context. A request
  // on `pollNow` (may be null) ends the wait between polls at once, also one made during a poll,
  // and the poll it brings reconciles and rescans whether or not a rescan is due.
  base::Status Run(const base::Context& ctx, base::Wakeup* pollNow = nullptr);

  // One poll: reconcile and rescan when due or requested, sync (twice when the server wants the
  // full report), then apply the desired state the final answer carries. Then, unless in a dry
  // run, the metrics file (when configured) is replaced; failing to write it fails nothing and is
  // logged as "metrics: <error>", once until the failure changes or a write succeeds.
  base::Status Poll(const base::Context& ctx);

  // The time to wait after `failures` consecutive failed polls: the poll interval doubled per
  // failure, capped at five minutes, with ±10 % jitter.
  base::Duration wait(int failures);

  // The steps around the sync exchange.
  bool shouldRescan() const;
  void reconcile();
  base::Status rescan();
  std::pair<std::string, std::vector<std::string>> scanTargets() const;
  base::Status applyDesired(const api::SyncResponse& response);

  // What the agent remembers between polls, for inspection.
  const std::optional<int64_t>& appliedVersion() const { return appliedVersion_; }
  const std::shared_ptr<const api::ObservedState>& observed() const { return observed_; }
  const std::string& observedHash() const { return observedHash_; }
  bool driftPending() const { return driftPending_; }

 private:
  std::string appliedVersionText() const;
  base::Status pollSteps(const base::Context& ctx);

  // Every piece of text in a log line may come from outside (an error carries the server's
  // message, paths, the operator's URL): escaped and bounded, so it can neither forge a line,
  // reach the terminal as a control sequence nor flood the log. Numbers pass unchanged; the
  // format strings themselves are fixed.
  template <class T>
  static decltype(auto) logArg(const T& value) {
    if constexpr (std::is_same_v<T, base::Error>) {
      return base::LogText(value.message());
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return base::LogText(value);
    } else {
      return (value);
    }
  }

  template <class... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    std::string line = "ulvane-backup-agent: ";
    fmt::format_to(std::back_inserter(line), fmt::runtime(static_cast<fmt::string_view>(format)),
                   logArg(args)...);
    line += '\n';
    log_.Write(line);
  }

  const config::Config config_;
  std::unique_ptr<api::Client> client_;
  const apply::Applier applier_;
  base::Writer& log_;
  std::optional<int64_t> appliedVersion_;
  std::shared_ptr<const api::DesiredState> desired_;
  std::shared_ptr<const api::ObservedState> observed_;
  std::string observedHash_;
  std::optional<Clock::time_point> lastScan_;  // nullopt is the zero time: a rescan is due
  bool rescanRequested_ = false;               // the next poll rescans whatever the time
  bool driftPending_ = false;
  Metrics metrics_;
  std::mt19937_64 random_;
};

// Makes the agent for `config`.
std::unique_ptr<Agent> New(const config::Config& config, base::Writer& log);

}  // namespace ulvane::agent
