/*
 * Keeps the agent's poll, scan and change figures between polls and turns them into the text that
 * node_exporter's textfile collector reads. For each poll, call PollStarted first, then StepFailed
 * for any failed step, then PollEnded. PollEnded counts a poll as successful only when its own
 * result was ok and no step failed since PollStarted. CountChanges, ScanEnded, ShowTrash and
 * TrashMeasured add to the same state. Render reads all of that state, plus the desired and
 * observed states passed in, through a local builder that writes each family's HELP and TYPE lines
 * before its samples. Write replaces the file and reports a run of equal failures only once.
 */
#include "agent/metrics.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "sys/atomic_file.h"

namespace ulvane::agent {
namespace {

constexpr mode_t kMetricsFileMode = 0644;  // node_exporter runs as another account

// Converts any duration to fractional seconds; for example, 1500 ms becomes 1.5.
double Seconds(base::Duration d) {
  return std::chrono::duration<double>(d).count();
}

// Fractional seconds since the system clock's epoch, which is the Unix epoch the metric names
// refer to.
double UnixSeconds(Metrics::WallClock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// Adds the nanoseconds as a fraction of a second: seconds 10 and nanos 250000000 give 10.25.
double UnixSeconds(const base::Timestamp& at) {
  return static_cast<double>(at.seconds) + static_cast<double>(at.nanos) / 1e9;
}

// Builds the text one family at a time: its HELP and TYPE lines, then its samples. Every label
// value passes through EscapeLabelValue; names and help texts are the fixed ones below.
class Exposition {
 public:
  // Render calls this for every family even when the family gets no sample, so the family stays
  // declared in the file while its figure is unknown.
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(text_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name,
                   type);
  }

  // Integers are written exactly; the format's values are floating point, which holds every
  // byte count below 2^53 exactly too.
  template <class Value>
  void Sample(std::string_view name, Value value) {
    // fmt writes an int64_t with no decimal point and a double in its shortest form that reads
    // back to the same value.
    fmt::format_to(std::back_inserter(text_), "{} {}\n", name, value);
  }

  // Writes one labelled sample, such as name{state="active"} 3; the doubled braces in the format
  // are literal braces. The label value is inserted verbatim, so the caller must escape it first.
  template <class Value>
  void Sample(std::string_view name, std::string_view label, std::string_view escaped_value,
              Value value) {
    fmt::format_to(std::back_inserter(text_), "{}{{{}=\"{}\"}} {}\n", name, label, escaped_value,
                   value);
  }

  // Moves the text out; Render calls this once, as its last step.
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace

// Walks the text one decoded UTF-8 character at a time. Valid characters are copied as their
// original bytes, and only the three characters the format escapes are rewritten.
std::string EscapeLabelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const base::Utf8Char c = base::DecodeUtf8(text);
    // A code point of zero or below covers NUL and, per the declaration, bytes that are not valid
    // UTF-8. U+FFFD is written in their place, while the input still advances by the length the
    // decoder reported.
    if (c.code_point <= 0) {
      base::AppendUtf8(out, U'\uFFFD');
    } else if (c.code_point == '\\') {
      out += "\\\\";
    } else if (c.code_point == '"') {
      out += "\\\"";
    } else if (c.code_point == '\n') {
      out += "\\n";
    } else {
      // Copies the input's own bytes instead of re-encoding the code point.
      out.append(text.substr(0, static_cast<size_t>(c.length)));
    }
    text.remove_prefix(static_cast<size_t>(c.length));
  }
  return out;
}

// Must run before the poll's steps; otherwise a step failure from the previous poll would make
// this poll count as failed too.
void Metrics::PollStarted() {
  step_failed_ = false;
}

void Metrics::StepFailed() {
  step_failed_ = true;
}

// Every poll sets the last poll time and duration. Success needs both ok and no StepFailed since
// PollStarted. For example, three failed polls after a success leave the count at 3, and the next
// success resets it to 0.
void Metrics::PollEnded(bool ok, base::Duration took, WallClock::time_point at) {
  last_poll_ = at;
  poll_duration_ = took;
  if (ok && !step_failed_) {
    last_success_ = at;
    consecutive_failures_ = 0;
  } else {
    ++consecutive_failures_;
  }
}

// Per its declaration, only successful scans report here, so after a failed scan the previous
// scan's time and duration stay in the file.
void Metrics::ScanEnded(base::Duration took, WallClock::time_point at) {
  last_scan_ = at;
  scan_duration_ = took;
}

// Trashed directories count as destroyed, matching the family's help text: 2 destroyed and 1
// trashed add 3. A drift flag adds one correction however many lines were rewritten.
void Metrics::CountChanges(const apply::ApplyResult& result) {
  directories_created_ += static_cast<int64_t>(result.created.size());
  directories_destroyed_ +=
      static_cast<int64_t>(result.destroyed.size()) + static_cast<int64_t>(result.trashed.size());
  if (result.drift) ++drift_corrections_;
  for (const apply::KeyChange& change : result.key_changes) {
    // Each key change adds one to the counter of its kind. The three counters become the three
    // change label values of a single family.
    switch (change.kind) {
      case apply::KeyChangeKind::kGranted:
        ++keys_granted_;
        break;
      case apply::KeyChangeKind::kRevoked:
        ++keys_revoked_;
        break;
      case apply::KeyChangeKind::kAccessChanged:
        ++keys_changed_;
        break;
    }
  }
}

// Writes every family's HELP and TYPE lines in a fixed order, and a sample only where its figure
// exists. A fresh agent's file therefore declares all families, with the optional ones empty.
// Counters and the failure count always have a sample, starting at 0.
std::string Metrics::Render(const api::PackedState* desired,
                            const std::optional<int64_t>& applied_version,
                            const api::ObservedState* observed) const {
  Exposition out;

  out.Family("ulvane_backup_last_poll_timestamp_seconds", "gauge",
             "Unix time at which the last poll ended, successful or not.");
  // There is no sample before the first PollEnded. The duration below uses the same test, because
  // PollEnded sets both together.
  if (last_poll_) out.Sample("ulvane_backup_last_poll_timestamp_seconds", UnixSeconds(*last_poll_));
  out.Family("ulvane_backup_last_successful_poll_timestamp_seconds", "gauge",
             "Unix time at which the last poll ended whose sync, apply, reconcile and scan all "
             "succeeded.");
  if (last_success_) {
    out.Sample("ulvane_backup_last_successful_poll_timestamp_seconds", UnixSeconds(*last_success_));
  }
  out.Family("ulvane_backup_consecutive_failed_polls", "gauge",
             "Polls since the last successful one.");
  out.Sample("ulvane_backup_consecutive_failed_polls", consecutive_failures_);
  out.Family("ulvane_backup_last_poll_duration_seconds", "gauge",
             "How long the last poll took, scan and apply included.");
  if (last_poll_) out.Sample("ulvane_backup_last_poll_duration_seconds", Seconds(poll_duration_));

  out.Family("ulvane_backup_applied_desired_version", "gauge",
             "Version of the desired state last applied; absent until one is.");
  if (applied_version) out.Sample("ulvane_backup_applied_desired_version", *applied_version);
  out.Family("ulvane_backup_repositories", "gauge",
             "Repositories in the applied desired state, by their state there.");
  // With no applied desired state, the family has no samples at all.
  if (desired != nullptr) {
    // A state whose repositories all left still shows, as 0, for the one every host has.
    std::map<std::string, int64_t> by_state{{EscapeLabelValue("active"), 0}};
    // State names are escaped before counting, so states that escape alike share one sample. The
    // map sorts samples by escaped value: states active, active and paused give active 2 and
    // paused 1.
    for (const auto& repository : desired->repositories()) {
      ++by_state[EscapeLabelValue(repository.state)];
    }
    for (const auto& [state, count] : by_state) {
      out.Sample("ulvane_backup_repositories", "state", state, count);
    }
  }

  out.Family("ulvane_backup_directories_created_total", "counter",
             "Repository directories created since the agent started.");
  out.Sample("ulvane_backup_directories_created_total", directories_created_);
  out.Family("ulvane_backup_directories_destroyed_total", "counter",
             "Repository directories destroyed (or moved to the trash folder) on the server's "
             "instruction since the agent started.");
  out.Sample("ulvane_backup_directories_destroyed_total", directories_destroyed_);
  out.Family("ulvane_backup_drift_corrections_total", "counter",
             "Times the managed block of authorized_keys was found modified and rewritten since "
             "the agent started.");
  out.Sample("ulvane_backup_drift_corrections_total", drift_corrections_);
  out.Family("ulvane_backup_key_changes_total", "counter",
             "Key lines granted, revoked, or changed in access mode or quota since the agent "
             "started.");
  // These label values are fixed ASCII with nothing to escape, so they are passed without
  // EscapeLabelValue.
  out.Sample("ulvane_backup_key_changes_total", "change", "granted", keys_granted_);
  out.Sample("ulvane_backup_key_changes_total", "change", "revoked", keys_revoked_);
  out.Sample("ulvane_backup_key_changes_total", "change", "changed", keys_changed_);

  out.Family("ulvane_backup_last_scan_timestamp_seconds", "gauge",
             "Unix time of the last successful scan of the repository root, which the file "
             "system and repository figures come from.");
  if (last_scan_) out.Sample("ulvane_backup_last_scan_timestamp_seconds", UnixSeconds(*last_scan_));
  out.Family("ulvane_backup_last_scan_duration_seconds", "gauge",
             "How long the last successful scan took.");
  if (last_scan_) out.Sample("ulvane_backup_last_scan_duration_seconds", Seconds(scan_duration_));

  // Null when there is no observed state or it has no file system figures. Each of the two samples
  // below also needs its own value to be present.
  const api::ObservedFilesystem* filesystem =
      observed != nullptr && observed->filesystem ? &*observed->filesystem : nullptr;
  out.Family("ulvane_backup_filesystem_free_bytes", "gauge",
             "Bytes available to unprivileged users on the file system of the repository root.");
  if (filesystem != nullptr && filesystem->free_bytes) {
    out.Sample("ulvane_backup_filesystem_free_bytes", *filesystem->free_bytes);
  }
  out.Family("ulvane_backup_filesystem_size_bytes", "gauge",
             "Size in bytes of the file system of the repository root.");
  if (filesystem != nullptr && filesystem->total_bytes) {
    out.Sample("ulvane_backup_filesystem_size_bytes", *filesystem->total_bytes);
  }

  // After ShowTrash both families always appear. Their samples appear only while the last
  // TrashMeasured carried a measurement, so a later failed measurement drops them again.
  if (show_trash_) {
    out.Family("ulvane_backup_trash_entries", "gauge",
               "Entries in the trash folder of the repository root: destroyed repositories "
               "waiting for the end of the destroy delay.");
    if (trash_) out.Sample("ulvane_backup_trash_entries", trash_->entries);
    out.Family("ulvane_backup_trash_bytes", "gauge",
               "Bytes allocated to the entries of the trash folder.");
    if (trash_) out.Sample("ulvane_backup_trash_bytes", trash_->bytes);
  }

  // Built once and shared by the three directory families, so each family skips the same
  // duplicates and keeps the order of the observed list.
  std::vector<std::pair<std::string, const api::ObservedRepository*>> repositories;
  if (observed != nullptr && observed->repositories) {
    std::set<std::string> seen;
    for (const auto& repository : *observed->repositories) {
      std::string label = EscapeLabelValue(repository.directory);
      // insert reports false for a label already seen, so the first repository with a given label
      // wins.
      if (seen.insert(label).second) repositories.emplace_back(std::move(label), &repository);
    }
  }
  out.Family("ulvane_backup_repository_exists", "gauge",
             "1 when the desired repository's directory exists under the repository root, else 0.");
  for (const auto& [label, repository] : repositories) {
    // Every kept repository gets an exists sample; its size and last activity are written only
    // where the scan found them.
    out.Sample("ulvane_backup_repository_exists", "directory", label, repository->exists ? 1 : 0);
  }
  out.Family("ulvane_backup_repository_size_bytes", "gauge",
             "Bytes allocated to the repository's files.");
  for (const auto& [label, repository] : repositories) {
    if (!repository->size_bytes) continue;
    out.Sample("ulvane_backup_repository_size_bytes", "directory", label, *repository->size_bytes);
  }
  out.Family("ulvane_backup_repository_last_activity_timestamp_seconds", "gauge",
             "Unix time of the latest modification inside the repository.");
  for (const auto& [label, repository] : repositories) {
    if (!repository->last_activity_at) continue;
    out.Sample("ulvane_backup_repository_last_activity_timestamp_seconds", "directory", label,
               UnixSeconds(*repository->last_activity_at));
  }
  return out.Take();
}

// A successful write clears the remembered failure, so the next failure is reported even if it
// equals an older one.
std::optional<base::Error> Metrics::Write(const std::string& path, std::string_view text) {
  auto written = sys::WriteFileAtomic(path, text, kMetricsFileMode);
  if (written) {
    last_write_failure_.reset();
    return std::nullopt;
  }
  const base::Error& err = written.error();
  // The step (the message's first word) and the system's error, not the whole message: a failed
  // rename names a new temporary file every time.
  const std::string_view step = std::string_view(err.message()).substr(0, err.message().find(' '));
  std::string failure =
      err.errno_code() != 0 ? fmt::format("{} {}", step, err.errno_code()) : err.message();
  // A failure equal to the last one returns nothing, so the caller sees only the first failure of
  // such a run.
  if (failure == last_write_failure_) return std::nullopt;
  last_write_failure_ = std::move(failure);
  return err;
}

}  // namespace ulvane::agent
