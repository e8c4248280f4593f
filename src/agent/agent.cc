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
  return fmt::format(
      "{}, {}", access.append_only ? "append-only" : "normal",
      access.quota_bytes ? fmt::format("quota {}", *access.quota_bytes) : "no quota");
}

}  // namespace

Agent::Agent(const config::Config& config, base::Writer& log)
    : config_(config),
      client_(api::NewClient(config.server, config.token, config.timeout)),
      applier_{.dry_run = config.dry_run,
               .destroy_delay = config.destroy_delay,
               .now = [this] { return wall_clock_(); }},
      log_(log),
      random_(std::random_device{}()) {
  if (config_.destroy_delay > base::Duration::zero()) metrics_.ShowTrash();
}

std::unique_ptr<Agent> New(const config::Config& config, base::Writer& log) {
  return std::make_unique<Agent>(config, log);
}

base::Status Agent::Run(const base::Context& ctx, base::Wakeup* poll_now) {
  Logf(base::Severity::kInfo, "starting: {}", config_.Redacted());
  sys::NotifyReady();
  int failures = 0;
  for (;;) {
    if (auto polled = Poll(ctx); polled) {
      failures = 0;
      poll_failure_.clear();
    } else if (const base::Error& err = polled.error(); err.IsCancelled() && ctx.cancelled()) {
      // The stop cut the exchange short: nothing is wrong, and the manager learns of the stop
      // next.
      Logf(base::Severity::kInfo, "poll failed: {}", err);
    } else {
      const auto* api_error = err.As<api::ApiError>();
      if (api_error != nullptr && api_error->Unauthorized()) {
        Logf(base::Severity::kWarning,
             "token rejected by server ({}) \u2014 check ULVANE_BACKUP_TOKEN; backups are "
             "unaffected",
             err);
        poll_failure_ = FailureText("token rejected by server", err);
      } else {
        Logf(base::Severity::kError, "poll failed: {}", err);
        poll_failure_ = FailureText("poll failed", err);
      }
      // Past a few dozen failures the wait is capped anyway; keep the counter from overflowing.
      failures = std::min(failures + 1, 1000);
    }
    if (!ctx.cancelled()) {
      if (reconcile_failure_.empty() && scan_failure_.empty() && poll_failure_.empty()) {
        last_good_poll_ = wall_clock_();
      }
      sys::NotifyStatus(StatusText());
    }
    switch (poll_wait_(ctx, poll_now, Wait(failures))) {
      case sys::WaitEnd::kCancelled:
        sys::NotifyStopping();
        return {};
      case sys::WaitEnd::kWoken:
        rescan_requested_ = true;
        break;
      case sys::WaitEnd::kTimePassed:
        break;
    }
  }
}

std::string Agent::StatusText() const {
  for (const std::string* failure : {&reconcile_failure_, &scan_failure_, &poll_failure_}) {
    if (failure->empty()) continue;
    return fmt::format("{}; last good poll {}", *failure,
                       last_good_poll_ ? UtcText(*last_good_poll_) : std::string("never"));
  }
  return fmt::format("last poll ok; applied version {}", AppliedVersionText());
}

std::string Agent::AppliedVersionText() const {
  return applied_version_ ? std::to_string(*applied_version_) : std::string("none");
}

base::Duration Agent::Wait(int failures) {
  constexpr int64_t cap = kMaxWait.count();
  int64_t d = config_.poll_interval.count();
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
  const Clock::time_point started = monotonic_clock_();
  metrics_.PollStarted();
  poll_freed_much_ = false;
  base::Status polled = PollSteps(ctx);
  metrics_.PollEnded(polled.has_value(), monotonic_clock_() - started, wall_clock_());
  // A dry run touches nothing, the metrics file included.
  if (!config_.metrics_file.empty() && !config_.dry_run) {
    const std::string text = metrics_.Render(desired_.get(), applied_version_, observed_.get());
    if (auto failure = metrics_.Write(config_.metrics_file, text)) {
      Logf(base::Severity::kError, "metrics: {}", *failure);
    }
  }
  if (poll_freed_much_) sys::ReturnFreeMemory();
  return polled;
}

base::Status Agent::PollSteps(const base::Context& ctx) {
  api::SyncRequest request{
      .agent_version = std::string(kVersion),
      .applied_version = applied_version_,
      .observed_hash = observed_hash_,
      .observed = nullptr,
  };
  PurgeTrash();
  if (ShouldRescan()) {
    rescan_requested_ = false;
    poll_freed_much_ = true;
    Reconcile();
    if (auto scanned = Rescan(); !scanned) {
      metrics_.StepFailed();
      Logf(base::Severity::kError, "scan failed: {}", scanned.error());
      scan_failure_ = FailureText("scan failed", scanned.error());
    } else {
      scan_failure_.clear();
      request.observed_hash = observed_hash_;
    }
  }

  const sys::Sha256Digest* held = desired_digest_ ? &*desired_digest_ : nullptr;
  auto response = client_->Sync(ctx, request, held);
  poll_freed_much_ = poll_freed_much_ || client_->LastExchangeBytes() >= kLargeExchangeBytes;
  if (!response) return base::Fail(response.error());

  if (response->want_report && observed_ != nullptr) {
    request.observed = observed_;
    auto second = client_->Sync(ctx, request, held);
    poll_freed_much_ = poll_freed_much_ || client_->LastExchangeBytes() >= kLargeExchangeBytes;
    if (!second) return base::Fail(second.error().Wrap("send full report"));
    response = std::move(second);
  }

  if (response->desired.has_value() || response->desired_is_held) {
    return ApplyDesired(std::move(*response));
  }
  return {};
}

void Agent::PurgeTrash() {
  if (config_.destroy_delay <= base::Duration::zero() || desired_ == nullptr) return;
  std::vector<std::string> done;
  auto purged = applier_.PurgeTrash(desired_->repo_root(), &done);
  for (const auto& name : purged ? *purged : done) {
    if (applier_.dry_run) {
      // Every poll finds the same entries: name each once.
      if (told_purges_.insert(name).second) {
        Logf(base::Severity::kInfo, "would purge repository directory {} from trash", name);
      }
    } else {
      Logf(base::Severity::kNotice, "purged repository directory {} from trash", name);
      // The space came free: the next report and the trash figures should say so.
      rescan_requested_ = true;
    }
  }
  if (purged) {
    purge_failure_.clear();
  } else if (purged.error().message() != purge_failure_) {
    purge_failure_ = purged.error().message();
    Logf(base::Severity::kError, "purge failed: {}", purged.error());
  }
}

bool Agent::ShouldRescan() const {
  if (rescan_requested_ || observed_ == nullptr || !last_scan_.has_value()) return true;
  return monotonic_clock_() - *last_scan_ >= config_.rescan_interval;
}

void Agent::Reconcile() {
  if (desired_ == nullptr) return;
  apply::ApplyResult done;
  auto result = applier_.Apply(*desired_, apply::ApplyMode::kReconcile, &done);
  if (!result) {
    LogChanges(done);
    metrics_.CountChanges(done);
    metrics_.StepFailed();
    Logf(base::Severity::kError, "reconcile failed: {}", result.error());
    reconcile_failure_ = FailureText("reconcile failed", result.error());
    return;
  }
  reconcile_failure_.clear();
  metrics_.CountChanges(*result);
  if (result->drift) {
    drift_pending_ = true;
    Logf(base::Severity::kWarning,
         "authorized_keys had been modified outside ulvane-backup-agent; corrected");
  }
  LogChanges(*result);
}

std::pair<std::string, std::vector<std::string>> Agent::ScanTargets() const {
  if (desired_ == nullptr) return {};
  std::vector<std::string> names;
  names.reserve(desired_->repositories().size());
  for (const auto& repository : desired_->repositories()) names.emplace_back(repository.directory);
  return {std::string(desired_->repo_root()), std::move(names)};
}

base::Status Agent::Rescan() {
  auto [root, names] = ScanTargets();
  if (root.empty()) return {};
  const Clock::time_point started = monotonic_clock_();
  auto scanned = observe::Scan(root, names);
  if (!scanned) return base::Fail(scanned.error());
  scanned->authorized_keys_drift = drift_pending_;
  auto digest = observe::Hash(*scanned);
  if (!digest) return base::Fail(digest.error());
  // Cleared only once a state carrying the flag is recorded: a failed digest must not lose it.
  drift_pending_ = false;
  observed_ = std::make_shared<const api::ObservedState>(std::move(*scanned));
  observed_hash_ = std::move(*digest);
  last_scan_ = monotonic_clock_();
  metrics_.ScanEnded(*last_scan_ - started, wall_clock_());
  if (config_.destroy_delay > base::Duration::zero())
    metrics_.TrashMeasured(observe::MeasureTrash(root));
  return {};
}

base::Status Agent::ApplyDesired(api::SyncResponse response) {
  // The same state again (a new version of it, or an answer repeated) keeps the one held: spelt
  // in the same bytes it was not even decoded, and otherwise the copy just decoded goes before the
  // key phase reads the file. A large state is held twice only while a different one is applied.
  std::shared_ptr<const api::PackedState> desired;
  if (response.desired_is_held && desired_ == nullptr) {
    return base::Fail(
        base::Errorf("apply desired version {}: the state held is gone", response.desired_version));
  }
  if (response.desired_is_held || (desired_ != nullptr && *desired_ == *response.desired)) {
    desired = desired_;
  } else {
    desired = std::make_shared<const api::PackedState>(std::move(*response.desired));
  }
  response.desired.reset();
  apply::ApplyResult done;
  auto result = applier_.Apply(*desired, apply::ApplyMode::kApply, &done);
  if (!result) {
    // What was done before the failure is done for good: a retry finds it in place and would
    // not tell it again.
    LogChanges(done);
    metrics_.CountChanges(done);
    return base::Fail(
        base::Wrapf(result.error(), "apply desired version {}", response.desired_version));
  }
  desired_ = std::move(desired);
  desired_digest_ = response.desired_digest;
  applied_version_ = response.desired_version;
  metrics_.CountChanges(*result);
  // A dry run's counts are a preview: nothing was changed, so they are no notice.
  const base::Severity counts = applier_.dry_run ? base::Severity::kInfo : base::Severity::kNotice;
  if (!result->created.empty()) {
    Logf(counts, "created {} repository directories", result->created.size());
  }
  if (const size_t destroyed = result->destroyed.size() + result->trashed.size(); destroyed > 0) {
    Logf(counts, "destroyed {} repositories on explicit instruction", destroyed);
  }
  LogChanges(*result);
  last_scan_.reset();
  return {};
}

void Agent::LogChanges(const apply::ApplyResult& result) {
  const bool dry_run = applier_.dry_run;
  // A preview changes nothing: only what was done is a notice.
  const base::Severity severity = dry_run ? base::Severity::kInfo : base::Severity::kNotice;
  for (const auto& directory : result.created) {
    if (dry_run) {
      Logf(severity, "would create repository directory {}", directory);
    } else {
      Logf(severity, "created repository directory {}", directory);
    }
  }
  for (const auto& change : result.key_changes) {
    switch (change.kind) {
      case apply::KeyChangeKind::kGranted:
        if (dry_run) {
          Logf(severity, "would grant key {} ({}) on {}: {}", change.name,
               change.fingerprint.view(), change.directory, AccessText(change.access));
        } else {
          Logf(severity, "granted key {} ({}) on {}: {}", change.name, change.fingerprint.view(),
               change.directory, AccessText(change.access));
        }
        break;
      case apply::KeyChangeKind::kRevoked:
        if (dry_run) {
          Logf(severity, "would revoke key {} ({}) on {}", change.name, change.fingerprint.view(),
               change.directory);
        } else {
          Logf(severity, "revoked key {} ({}) on {}", change.name, change.fingerprint.view(),
               change.directory);
        }
        break;
      case apply::KeyChangeKind::kAccessChanged:
        if (dry_run) {
          Logf(severity, "would change key {} ({}) on {}: {} (was {})", change.name,
               change.fingerprint.view(), change.directory, AccessText(change.access),
               AccessText(change.before));
        } else {
          Logf(severity, "changed key {} ({}) on {}: {} (was {})", change.name,
               change.fingerprint.view(), change.directory, AccessText(change.access),
               AccessText(change.before));
        }
        break;
    }
  }
  for (const auto& name : result.destroyed) {
    if (dry_run) {
      Logf(severity, "would destroy repository directory {}", name);
    } else {
      Logf(severity, "destroyed repository directory {}", name);
    }
  }
  for (const auto& move : result.trashed) {
    if (dry_run) {
      Logf(severity, "would move repository directory {} to trash, purged after {}", move.directory,
           UtcText(move.purge_after));
    } else {
      Logf(severity, "moved repository directory {} to trash, purged after {}", move.directory,
           UtcText(move.purge_after));
    }
  }
}

}  // namespace ulvane::agent
