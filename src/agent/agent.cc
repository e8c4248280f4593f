#include "agent/agent.h"

#include <algorithm>
#include <limits>

#include "observe/hash.h"
#include "observe/scan.h"
#include "sys/free_memory.h"
#include "sys/service_notify.h"

namespace ulvane::agent {
namespace {

// An exchange that sent or received this much leaves that much freed memory with the allocator.
constexpr size_t kLargeExchangeBytes = size_t{1} << 20;

// "<step>: <first line of the error>", escaped and bounded like any outside text in a log line.
// Later lines of a message go into detail the status has no room for.
std::string FailureText(std::string_view step, const base::Error& err) {
  const std::string_view message = err.message();
  return fmt::format("{}: {}", step, base::LogText(message.substr(0, message.find('\n'))));
}

// RFC 3339 in UTC, whole seconds: "2026-12-16T05:12:51Z".
std::string UtcText(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{seconds - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

}  // namespace

namespace {

// "append-only, quota 50000000000", "normal, no quota".
std::string AccessText(const apply::KeyAccess& access) {
  return fmt::format("{}, {}", access.AppendOnly ? "append-only" : "normal",
                     access.QuotaBytes ? fmt::format("quota {}", *access.QuotaBytes) : "no quota");
}

}  // namespace

Agent::Agent(const config::Config& config, base::Writer& log)
    : config_(config),
      client_(api::NewClient(config.Server, config.Token, config.Timeout)),
      applier_{.DryRun = config.DryRun,
               .DestroyDelay = config.DestroyDelay,
               .Now = [this] { return wallClock_(); }},
      log_(log),
      random_(std::random_device{}()) {
  if (config_.DestroyDelay > base::Duration::zero()) metrics_.ShowTrash();
}

std::unique_ptr<Agent> New(const config::Config& config, base::Writer& log) {
  return std::make_unique<Agent>(config, log);
}

base::Status Agent::Run(const base::Context& ctx, base::Wakeup* pollNow) {
  logf(base::Severity::kInfo, "starting: {}", config_.Redacted());
  sys::NotifyReady();
  int failures = 0;
  for (;;) {
    if (auto polled = Poll(ctx); polled) {
      failures = 0;
      pollFailure_.clear();
    } else if (const base::Error& err = polled.error(); err.IsCancelled() && ctx.cancelled()) {
      // The stop cut the exchange short: nothing is wrong, and the manager learns of the stop
      // next.
      logf(base::Severity::kInfo, "poll failed: {}", err);
    } else {
      const auto* api_error = err.As<api::APIError>();
      if (api_error != nullptr && api_error->Unauthorized()) {
        logf(base::Severity::kWarning,
             "token rejected by server ({}) \u2014 check ULVANE_BACKUP_TOKEN; backups are "
             "unaffected",
             err);
        pollFailure_ = FailureText("token rejected by server", err);
      } else {
        logf(base::Severity::kError, "poll failed: {}", err);
        pollFailure_ = FailureText("poll failed", err);
      }
      // Past a few dozen failures the wait is capped anyway; keep the counter from overflowing.
      failures = std::min(failures + 1, 1000);
    }
    if (!ctx.cancelled()) {
      if (reconcileFailure_.empty() && scanFailure_.empty() && pollFailure_.empty()) {
        lastGoodPoll_ = wallClock_();
      }
      sys::NotifyStatus(statusText());
    }
    switch (pollWait_(ctx, pollNow, wait(failures))) {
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

std::string Agent::statusText() const {
  for (const std::string* failure : {&reconcileFailure_, &scanFailure_, &pollFailure_}) {
    if (failure->empty()) continue;
    return fmt::format("{}; last good poll {}", *failure,
                       lastGoodPoll_ ? UtcText(*lastGoodPoll_) : std::string("never"));
  }
  return fmt::format("last poll ok; applied version {}", appliedVersionText());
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
  const Clock::time_point started = monotonicClock_();
  metrics_.PollStarted();
  pollFreedMuch_ = false;
  base::Status polled = pollSteps(ctx);
  metrics_.PollEnded(polled.has_value(), monotonicClock_() - started, wallClock_());
  // A dry run touches nothing, the metrics file included.
  if (!config_.MetricsFile.empty() && !config_.DryRun) {
    const std::string text = metrics_.Render(desired_.get(), appliedVersion_, observed_.get());
    if (auto failure = metrics_.Write(config_.MetricsFile, text)) {
      logf(base::Severity::kError, "metrics: {}", *failure);
    }
  }
  if (pollFreedMuch_) sys::ReturnFreeMemory();
  return polled;
}

base::Status Agent::pollSteps(const base::Context& ctx) {
  api::SyncRequest request{
      .AgentVersion = std::string(Version),
      .AppliedVersion = appliedVersion_,
      .ObservedHash = observedHash_,
      .Observed = nullptr,
  };
  purgeTrash();
  if (shouldRescan()) {
    rescanRequested_ = false;
    pollFreedMuch_ = true;
    reconcile();
    if (auto scanned = rescan(); !scanned) {
      metrics_.StepFailed();
      logf(base::Severity::kError, "scan failed: {}", scanned.error());
      scanFailure_ = FailureText("scan failed", scanned.error());
    } else {
      scanFailure_.clear();
      request.ObservedHash = observedHash_;
    }
  }

  auto response = client_->Sync(ctx, request);
  pollFreedMuch_ = pollFreedMuch_ || client_->lastExchangeBytes() >= kLargeExchangeBytes;
  if (!response) return base::Fail(response.error());

  if (response->WantReport && observed_ != nullptr) {
    request.Observed = observed_;
    auto second = client_->Sync(ctx, request);
    pollFreedMuch_ = pollFreedMuch_ || client_->lastExchangeBytes() >= kLargeExchangeBytes;
    if (!second) return base::Fail(second.error().Wrap("send full report"));
    response = std::move(second);
  }

  if (response->Desired.has_value()) return applyDesired(std::move(*response));
  return {};
}

void Agent::purgeTrash() {
  if (config_.DestroyDelay <= base::Duration::zero() || desired_ == nullptr) return;
  std::vector<std::string> done;
  auto purged = applier_.PurgeTrash(desired_->RepoRoot, &done);
  for (const auto& name : purged ? *purged : done) {
    if (applier_.DryRun) {
      // Every poll finds the same entries: name each once.
      if (toldPurges_.insert(name).second) {
        logf(base::Severity::kInfo, "would purge repository directory {} from trash", name);
      }
    } else {
      logf(base::Severity::kNotice, "purged repository directory {} from trash", name);
      // The space came free: the next report and the trash figures should say so.
      rescanRequested_ = true;
    }
  }
  if (purged) {
    purgeFailure_.clear();
  } else if (purged.error().message() != purgeFailure_) {
    purgeFailure_ = purged.error().message();
    logf(base::Severity::kError, "purge failed: {}", purged.error());
  }
}

bool Agent::shouldRescan() const {
  if (rescanRequested_ || observed_ == nullptr || !lastScan_.has_value()) return true;
  return monotonicClock_() - *lastScan_ >= config_.RescanInterval;
}

void Agent::reconcile() {
  if (desired_ == nullptr) return;
  apply::ApplyResult done;
  auto result = applier_.Apply(*desired_, apply::ModeReconcile, &done);
  if (!result) {
    logChanges(done);
    metrics_.CountChanges(done);
    metrics_.StepFailed();
    logf(base::Severity::kError, "reconcile failed: {}", result.error());
    reconcileFailure_ = FailureText("reconcile failed", result.error());
    return;
  }
  reconcileFailure_.clear();
  metrics_.CountChanges(*result);
  if (result->Drift) {
    driftPending_ = true;
    logf(base::Severity::kWarning,
         "authorized_keys had been modified outside ulvane-backup-agent; corrected");
  }
  logChanges(*result);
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
  const Clock::time_point started = monotonicClock_();
  auto scanned = observe::Scan(root, names);
  if (!scanned) return base::Fail(scanned.error());
  scanned->AuthorizedKeysDrift = driftPending_;
  auto digest = observe::Hash(*scanned);
  if (!digest) return base::Fail(digest.error());
  // Cleared only once a state carrying the flag is recorded: a failed digest must not lose it.
  driftPending_ = false;
  observed_ = std::make_shared<const api::ObservedState>(std::move(*scanned));
  observedHash_ = std::move(*digest);
  lastScan_ = monotonicClock_();
  metrics_.ScanEnded(*lastScan_ - started, wallClock_());
  if (config_.DestroyDelay > base::Duration::zero())
    metrics_.TrashMeasured(observe::trashUsage(root));
  return {};
}

base::Status Agent::applyDesired(api::SyncResponse response) {
  // The same state again (a new version of it, or an answer repeated) keeps the one held, and the
  // copy just decoded goes before the key phase reads the file: a large state is held twice only
  // while a different one is being applied.
  std::shared_ptr<const api::DesiredState> desired;
  if (desired_ != nullptr && *desired_ == *response.Desired) {
    desired = desired_;
  } else {
    desired = std::make_shared<const api::DesiredState>(std::move(*response.Desired));
  }
  response.Desired.reset();
  apply::ApplyResult done;
  auto result = applier_.Apply(*desired, apply::ModeApply, &done);
  if (!result) {
    // What was done before the failure is done for good: a retry finds it in place and would
    // not tell it again.
    logChanges(done);
    metrics_.CountChanges(done);
    return base::Fail(
        base::Wrapf(result.error(), "apply desired version {}", response.DesiredVersion));
  }
  desired_ = std::move(desired);
  appliedVersion_ = response.DesiredVersion;
  metrics_.CountChanges(*result);
  // A dry run's counts are a preview: nothing was changed, so they are no notice.
  const base::Severity counts = applier_.DryRun ? base::Severity::kInfo : base::Severity::kNotice;
  if (!result->Created.empty()) {
    logf(counts, "created {} repository directories", result->Created.size());
  }
  if (const size_t destroyed = result->Destroyed.size() + result->Trashed.size(); destroyed > 0) {
    logf(counts, "destroyed {} repositories on explicit instruction", destroyed);
  }
  logChanges(*result);
  lastScan_.reset();
  return {};
}

void Agent::logChanges(const apply::ApplyResult& result) {
  const bool dry_run = applier_.DryRun;
  // A preview changes nothing: only what was done is a notice.
  const base::Severity severity = dry_run ? base::Severity::kInfo : base::Severity::kNotice;
  for (const auto& directory : result.Created) {
    if (dry_run) {
      logf(severity, "would create repository directory {}", directory);
    } else {
      logf(severity, "created repository directory {}", directory);
    }
  }
  for (const auto& change : result.KeyChanges) {
    switch (change.Kind) {
      case apply::KeyGranted:
        if (dry_run) {
          logf(severity, "would grant key {} ({}) on {}: {}", change.Name, change.Fingerprint,
               change.Directory, AccessText(change.Access));
        } else {
          logf(severity, "granted key {} ({}) on {}: {}", change.Name, change.Fingerprint,
               change.Directory, AccessText(change.Access));
        }
        break;
      case apply::KeyRevoked:
        if (dry_run) {
          logf(severity, "would revoke key {} ({}) on {}", change.Name, change.Fingerprint,
               change.Directory);
        } else {
          logf(severity, "revoked key {} ({}) on {}", change.Name, change.Fingerprint,
               change.Directory);
        }
        break;
      case apply::KeyAccessChanged:
        if (dry_run) {
          logf(severity, "would change key {} ({}) on {}: {} (was {})", change.Name,
               change.Fingerprint, change.Directory, AccessText(change.Access),
               AccessText(change.Before));
        } else {
          logf(severity, "changed key {} ({}) on {}: {} (was {})", change.Name, change.Fingerprint,
               change.Directory, AccessText(change.Access), AccessText(change.Before));
        }
        break;
    }
  }
  for (const auto& name : result.Destroyed) {
    if (dry_run) {
      logf(severity, "would destroy repository directory {}", name);
    } else {
      logf(severity, "destroyed repository directory {}", name);
    }
  }
  for (const auto& move : result.Trashed) {
    if (dry_run) {
      logf(severity, "would move repository directory {} to trash, purged after {}", move.Directory,
           UtcText(move.PurgeAfter));
    } else {
      logf(severity, "moved repository directory {} to trash, purged after {}", move.Directory,
           UtcText(move.PurgeAfter));
    }
  }
}

}  // namespace ulvane::agent
