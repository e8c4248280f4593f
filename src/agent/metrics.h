// What the agent tells node_exporter's textfile collector: the outcome and timing of its polls,
// the changes it made, and the repositories and file system as last scanned, in the Prometheus
// text exposition format (version 0.0.4).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/types.h"
#include "apply/applier.h"
#include "base/duration.h"
#include "base/error.h"
#include "observe/scan.h"

namespace ulvane::agent {

// `text` as a label value is written between its double quotes: backslash, double quote and line
// feed escaped as the format requires. A NUL byte and every byte that is not part of valid UTF-8
// become U+FFFD, since a scraper refuses the whole file for a label value that is not UTF-8.
std::string EscapeLabelValue(std::string_view text);

// The figures between polls, kept by the agent's one thread.
class Metrics {
 public:
  using WallClock = std::chrono::system_clock;

  // A poll begins: no step of it has failed yet.
  void PollStarted();
  // A step that does not fail the poll (reconcile, scan) failed: the poll does not count as
  // successful.
  void StepFailed();
  // The poll ended at `at` after `took`; `ok` when the sync and the apply succeeded.
  void PollEnded(bool ok, base::Duration took, WallClock::time_point at);
  // A scan succeeded at `at` after `took`.
  void ScanEnded(base::Duration took, WallClock::time_point at);
  // Adds what an apply or a reconcile changed to the counters.
  void CountChanges(const apply::ApplyResult& result);
  // With a destroy delay: the file has the trash families, with samples once measured.
  void ShowTrash() { show_trash_ = true; }
  // The trash folder as a scan measured it; nothing when it could not be.
  void TrashMeasured(const std::optional<observe::TrashUsage>& usage) { trash_ = usage; }

  // The whole file: these figures, the repositories of `desired` counted by state, and the file
  // system and repositories of `observed` (either may be null). A directory whose label value
  // equals one already written (a name desired twice, or names that differ only in bytes that
  // become U+FFFD) is left out: a scraper refuses a file with a repeated series.
  std::string Render(const api::PackedState* desired, const std::optional<int64_t>& applied_version,
                     const api::ObservedState* observed) const;

  // Replaces the file at `path` with `text` atomically, mode 0644. Returns the error only when it
  // differs from the previous write's failure (the same step failing with the same system error);
  // a successful write forgets the failure.
  std::optional<base::Error> Write(const std::string& path, std::string_view text);

 private:
  bool step_failed_ = false;
  std::optional<WallClock::time_point> last_poll_;
  std::optional<WallClock::time_point> last_success_;
  int64_t consecutive_failures_ = 0;
  base::Duration poll_duration_{};
  std::optional<WallClock::time_point> last_scan_;
  base::Duration scan_duration_{};
  int64_t directories_created_ = 0;
  int64_t directories_destroyed_ = 0;
  int64_t drift_corrections_ = 0;
  int64_t keys_granted_ = 0;
  int64_t keys_revoked_ = 0;
  int64_t keys_changed_ = 0;
  bool show_trash_ = false;
  std::optional<observe::TrashUsage> trash_;
  std::optional<std::string> last_write_failure_;
};

}  // namespace ulvane::agent
