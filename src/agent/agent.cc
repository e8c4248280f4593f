#include "agent/agent.h"

#include <algorithm>
#include <limits>

#include "observe/hash.h"
#include "observe/scan.h"
#include "sys/service_notify.h"
#include "sys/wait_or_cancel.h"

namespace ulvane::agent {

Agent::Agent(const config::Config& config, base::Writer& log)
    : config_(config),
      client_(api::NewClient(config.Server, config.Token, config.Timeout)),
      applier_{.DryRun = config.DryRun},
      log_(log),
      random_(std::random_device{}()) {}

std::unique_ptr<Agent> New(const config::Config& config, base::Writer& log) {
  return std::make_unique<Agent>(config, log);
}

base::Status Agent::Run(const base::Context& ctx, base::Wakeup* pollNow) {
  logf("starting: {}", config_.Redacted());
  sys::NotifyReady();
  int failures = 0;
  for (;;) {
    if (auto polled = Poll(ctx); polled) {
      failures = 0;
      sys::NotifyStatus(fmt::format("last poll ok; applied version {}", appliedVersionText()));
    } else {
      const base::Error& err = polled.error();
      const auto* api_error = err.As<api::APIError>();
      if (api_error != nullptr && api_error->Unauthorized()) {
        logf(
            "token rejected by server ({}) \u2014 check ULVANE_BACKUP_TOKEN; backups are "
            "unaffected",
            err);
      } else {
        logf("poll failed: {}", err);
      }
      // Past a few dozen failures the wait is capped anyway; keep the counter from overflowing.
      failures = std::min(failures + 1, 1000);
      sys::NotifyStatus(fmt::format("last poll failed ({} in a row); applied version {}", failures,
                                    appliedVersionText()));
    }
    switch (sys::WaitOrCancel(ctx, pollNow, wait(failures))) {
      case sys::WaitEnd::kCancelled:
        sys::NotifyStopping();
        return {};
      case sys::WaitEnd::kWoken:
        rescanRequested_ = true;
        break;
      case sys::WaitEnd::kTimePassed:
        break;
    }
  }
}

std::string Agent::appliedVersionText() const {
  return appliedVersion_ ? std::to_string(*appliedVersion_) : std::string("none");
}

base::Duration Agent::wait(int failures) {
  constexpr int64_t cap = kMaxWait.count();
  int64_t d = config_.PollInterval.count();
  // Validation rejects intervals that are not positive; the d > 0 guard keeps doubling from
  // overflowing should one slip through.
  while (failures > 0 && d > 0 && d < cap) {
    d *= 2;
    --failures;
  }
  d = std::clamp<int64_t>(d, 0, cap);
  std::uniform_int_distribution<int64_t> jitter(0, d / 5);
  return base::Duration(d - d / 10 + jitter(random_));
}

base::Status Agent::Poll(const base::Context& ctx) {
  const Clock::time_point started = Clock::now();
  metrics_.PollStarted();
  base::Status polled = pollSteps(ctx);
  metrics_.PollEnded(polled.has_value(), Clock::now() - started, Metrics::WallClock::now());
  // A dry run touches nothing, the metrics file included.
  if (!config_.MetricsFile.empty() && !config_.DryRun) {
    const std::string text = metrics_.Render(desired_.get(), appliedVersion_, observed_.get());
    if (auto failure = metrics_.Write(config_.MetricsFile, text)) logf("metrics: {}", *failure);
  }
  return polled;
}

base::Status Agent::pollSteps(const base::Context& ctx) {
  api::SyncRequest request{
      .AgentVersion = std::string(Version),
      .AppliedVersion = appliedVersion_,
      .ObservedHash = observedHash_,
      .Observed = nullptr,
  };
  if (shouldRescan()) {
    rescanRequested_ = false;
    reconcile();
    if (auto scanned = rescan(); !scanned) {
      metrics_.StepFailed();
      logf("scan failed: {}", scanned.error());
    } else {
      request.ObservedHash = observedHash_;
    }
  }

  auto response = client_->Sync(ctx, request);
  if (!response) return base::Fail(response.error());

  if (response->WantReport && observed_ != nullptr) {
    request.Observed = observed_;
    auto second = client_->Sync(ctx, request);
    if (!second) return base::Fail(second.error().Wrap("send full report"));
    response = std::move(second);
  }

  if (response->Desired.has_value()) return applyDesired(*response);
  return {};
}

bool Agent::shouldRescan() const {
  if (rescanRequested_ || observed_ == nullptr || !lastScan_.has_value()) return true;
  return Clock::now() - *lastScan_ >= config_.RescanInterval;
}

void Agent::reconcile() {
  if (desired_ == nullptr) return;
  auto result = applier_.Apply(*desired_, apply::ModeReconcile);
  if (!result) {
    metrics_.StepFailed();
    logf("reconcile failed: {}", result.error());
    return;
  }
  metrics_.CountChanges(*result);
  if (result->Drift) {
    driftPending_ = true;
    logf("authorized_keys had been modified outside ulvane-backup-agent; corrected");
  }
}

std::pair<std::string, std::vector<std::string>> Agent::scanTargets() const {
  if (desired_ == nullptr) return {};
  std::vector<std::string> names;
  names.reserve(desired_->Repositories.size());
  for (const auto& repository : desired_->Repositories) names.push_back(repository.Directory);
  return {desired_->RepoRoot, std::move(names)};
}

base::Status Agent::rescan() {
  auto [root, names] = scanTargets();
  if (root.empty()) return {};
  const Clock::time_point started = Clock::now();
  auto scanned = observe::Scan(root, names);
  if (!scanned) return base::Fail(scanned.error());
  scanned->AuthorizedKeysDrift = driftPending_;
  auto digest = observe::Hash(*scanned);
  if (!digest) return base::Fail(digest.error());
  // Cleared only once a state carrying the flag is recorded: a failed digest must not lose it.
  driftPending_ = false;
  observed_ = std::make_shared<const api::ObservedState>(std::move(*scanned));
  observedHash_ = std::move(*digest);
  lastScan_ = Clock::now();
  metrics_.ScanEnded(*lastScan_ - started, Metrics::WallClock::now());
  return {};
}

base::Status Agent::applyDesired(const api::SyncResponse& response) {
  auto result = applier_.Apply(*response.Desired, apply::ModeApply);
  if (!result) {
    return base::Fail(
        base::Wrapf(result.error(), "apply desired version {}", response.DesiredVersion));
  }
  desired_ = std::make_shared<const api::DesiredState>(*response.Desired);
  appliedVersion_ = response.DesiredVersion;
  metrics_.CountChanges(*result);
  if (!result->Created.empty()) logf("created {} repository directories", result->Created.size());
  if (!result->Destroyed.empty()) {
    logf("destroyed {} repositories on explicit instruction", result->Destroyed.size());
  }
  lastScan_.reset();
  return {};
}

}  // namespace ulvane::agent
