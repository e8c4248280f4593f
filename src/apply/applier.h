// Brings the host in line with a desired state: repository directories, the managed block of the
// authorized_keys file, and the removal of repositories the server names for destruction.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "apply/key_fingerprint.h"
#include "base/duration.h"
#include "base/error.h"
#include "sys/unique_fd.h"

namespace ulvane::apply {

enum class ApplyMode {
  kApply,      // a desired state just received
  kReconcile,  // the last applied desired state again; only this mode reports drift
};

// What a key line lets its key do in its repository.
struct KeyAccess {
  bool append_only = false;            // --append-only: the key can add archives but not delete
  std::optional<int64_t> quota_bytes;  // --storage-quota, the repository's; nullopt: none
  friend bool operator==(const KeyAccess&, const KeyAccess&) = default;
};

enum class KeyChangeKind {
  kGranted,        // the key has a line for the repository it had none for
  kRevoked,        // the key lost its line for the repository
  kAccessChanged,  // the key kept its line, with another access mode or quota
};

// One change of the managed block, found by comparing its key lines before and after the rewrite
// (ParseKeyLine). A key is its repository path and its blob (KeyBlob): another name or comment
// for the same key is no change of access and is not listed.
struct KeyChange {
  KeyChangeKind kind = KeyChangeKind::kGranted;
  // The repository's directory below the root as the line names it (the cleaned `directory`), or
  // the line's whole path when it lies outside the current root (a line written for another).
  std::string directory;
  // The key's name as the line's comment holds it (sanitised).
  std::string name;
  // KeyFingerprint of the key text: "SHA256:...", or "SHA256:?" for a blob that does not decode.
  FingerprintText fingerprint;
  KeyAccess access;  // what the key may do now; for KeyChangeKind::kRevoked, what it could do
  KeyAccess before;  // for KeyChangeKind::kAccessChanged, what it could do before; otherwise unused
  friend bool operator==(const KeyChange&, const KeyChange&) = default;
};

// A repository directory moved to the trash instead of being removed.
struct TrashMove {
  std::string directory;   // the `destroy` name, as received
  std::string trash_name;  // its entry in the trash folder (see TrashEntryName)
  // The time in `trash_name` plus the delay: the first poll after it removes the entry for good.
  std::chrono::system_clock::time_point purge_after;
  friend bool operator==(const TrashMove&, const TrashMove&) = default;
};

struct ApplyResult {
  // `directory` values (as received) of repositories whose directories were missing, in the order
  // of `repositories`. In dry-run mode: those that would be created.
  std::vector<std::string> created;
  // Names from `destroy` (as received) whose paths were present and were removed, in the order of
  // `destroy`. In dry-run mode: those that would be removed. Empty when destroying is delayed.
  std::vector<std::string> destroyed;
  // The file held a managed block that differed from the rendering, in ApplyMode::kReconcile.
  bool drift = false;
  // The key lines that went, changed or came when the file was rewritten (in dry-run mode: would
  // be): revocations in the order of the old block, then changes and grants in the order of the
  // new one. Empty when the block was left as it was. A line that is not of the managed form
  // (ParseKeyLine) is no key change: a hand-written line removed from the block counts as drift.
  std::vector<KeyChange> key_changes;
  // With a destroy delay, the names from `destroy` whose paths were present and were moved to the
  // trash (in dry-run mode: would be), in the order of `destroy`; empty without one.
  std::vector<TrashMove> trashed{};  // braced: may be left out of a designated initializer
  friend bool operator==(const ApplyResult&, const ApplyResult&) = default;
};

// Whether `name` may be destroyed: not empty, not "." or "..", no "/", "\" or NUL byte, and
// unchanged by lexical cleaning.
bool SafeDirectoryName(std::string_view name);

// Refuses a state whose repository root or authorized_keys path holds a NUL byte, which the kernel
// would read only up to the NUL, as another path than the text names: "repository root %q
// contains a NUL byte", "authorized_keys path %q contains a NUL byte" (root first).
[[nodiscard]] base::Status CheckStatePaths(const api::PackedState& desired);

// The path Apply removes for the `destroy` name `name`, RepositoryPath(repo_root, name), or the
// refusal that stops the destroy phase: "refusing to destroy unsafe directory name %q" when
// !SafeDirectoryName(name); "refusing to destroy the trash folder %q" for base::kTrashDirectory,
// which holds the copies a destroy delay keeps; "repository root %q contains a NUL byte";
// "refusing to destroy %q without a repository root" when the root cleans to "." ("", ".",
// "./"): relative to the working directory, which is "/" under a service manager, "etc" would be
// /etc.
[[nodiscard]] base::Result<std::string> DestroyPath(std::string_view repo_root,
                                                    std::string_view name);

// The name in the trash folder of the repository directory `name` moved at `moved` (whole
// seconds, UTC): "<name>.<YYYYMMDDTHHMMSSZ>", e.g. "web-01.20261216T051251Z", and for the
// `attempt`-th name after that one was taken, "<name>.<YYYYMMDDTHHMMSSZ>.<attempt>" (".1", ".2",
// ...).
std::string TrashEntryName(std::string_view name, std::chrono::system_clock::time_point moved,
                           int attempt = 0);

// The time of the move that a trash entry's name carries, when the name has exactly the form
// TrashEntryName gives (a name that SafeDirectoryName accepts, a valid date and time, a suffix
// without leading zeros); nothing for any other name, which the purge leaves alone.
std::optional<std::chrono::system_clock::time_point> TrashEntryTime(std::string_view entry);

struct Applier {
  // Read the disk and work out every result as in a real run, but create, write and remove
  // nothing.
  bool dry_run = false;
  // Zero (or less): the destroy phase removes a repository at once. Otherwise it moves the
  // repository's directory into the trash folder of the root, and PurgeTrash removes it for good
  // once it has waited longer than this.
  base::Duration destroy_delay{};
  // The time of day, for the names of trash entries and their age.
  std::function<std::chrono::system_clock::time_point()> now{
      [] { return std::chrono::system_clock::now(); }};

  // Refuses the state, touching nothing, when CheckStatePaths does. Otherwise runs three phases:
  // creating the missing repository directories (mode 0700 and missing parents), rewriting the
  // authorized_keys file (mode 0600) when its managed block is missing or differs, and removing
  // the repositories named in `destroy`. The key phase runs even when the first one failed, so that
  // a revoked key stops working at once rather than once a directory can be made; the destroy
  // phase then does not run and Apply returns the first phase's error, for the caller to retry.
  // Otherwise the first error ends the call. Nothing is rolled back after an error; when
  // `done_before_failure` is not null it then receives what the call did before it failed
  // (directories created, key lines changed, repositories removed; a repository whose removal
  // failed is not among them, even if part of it went), so that those changes can be told.
  //
  // A repository without a ManagedRepositoryPath (an empty or "." `directory`, one that climbs out
  // with "..", a NUL byte) gets no directory and no key lines; the rest of the state applies as
  // usual. Each `destroy` name goes through DestroyPath, whose refusal is the phase's error.
  //
  // The repository root and the directories leading to it are resolved normally (the operator
  // may link the root elsewhere) and made with their parents when missing; below the root every
  // directory is looked up and made through its parent's descriptor, never through a symbolic
  // link, so that a link placed in the root cannot lead the creation outside it.
  //
  // The authorized_keys file is read only when it is a regular file (symbolic links followed) of
  // at most 64 MiB; anything else, a FIFO or a device included, fails the key phase with
  // "read <path>: not a regular file" or "read <path>: larger than 64 MiB" and nothing is
  // written. A missing file counts as empty.
  //
  // Run as root, every directory created gets the owner and group of the directory it was made
  // in, and the rewritten authorized_keys file those of the file it replaces (or of its directory
  // when there is none): the account that serves Borg, and sshd reading as it, keep their access.
  //
  // With a `destroy_delay`, the destroy phase removes nothing: each repository present (as today, a
  // link is followed to tell, and a dangling one counts as absent) is moved in one rename, relative
  // to the root's descriptor and never following a link (a link is moved as the link), into
  // base::kTrashDirectory of the root, under TrashEntryName(name, now) or, when that is taken,
  // the next free attempt. The folder is made with mode 0700 when missing (run as root, with the
  // root's owner and group); a link or a file in its place fails the phase ("create trash folder
  // <path>: not a directory"), and so does a move across file systems (a repository that is a
  // mount point of its own): "move repository <path> to trash: <errno text>".
  [[nodiscard]] base::Result<ApplyResult> Apply(const api::PackedState& desired, ApplyMode mode,
                                                ApplyResult* done_before_failure = nullptr) const;

  // With a `destroy_delay`, removes for good (as sys::RemoveTree, never following a link) every
  // entry of the trash folder in `repo_root` whose TrashEntryTime lies more than `destroy_delay`
  // before now(), and returns their names in byte order; in dry-run mode it returns them and
  // removes nothing. Entries of any other name stay. Nothing to do, without error: no delay, a
  // root that is missing, cleans to "." or holds a NUL byte, no trash folder. One entry that
  // cannot be removed does not keep the others: the first failure is returned after the rest
  // were tried ("purge <path of the entry>: <cause>"), and `done_before_failure`, when not null,
  // receives the names removed all the same. A trash folder that cannot be opened or read fails
  // with "open trash folder <path>: <cause>" or "read trash folder <path>: <cause>".
  [[nodiscard]] base::Result<std::vector<std::string>> PurgeTrash(
      std::string_view repo_root, std::vector<std::string>* done_before_failure = nullptr) const;

 private:
  // Each phase adds what it did to `result` as it goes, so that a failure leaves it true.
  [[nodiscard]] base::Status EnsureDirectories(const api::PackedState& desired,
                                               ApplyResult& result) const;
  [[nodiscard]] base::Status WriteAuthorizedKeys(const api::PackedState& desired, ApplyMode mode,
                                                 ApplyResult& result) const;
  [[nodiscard]] base::Status Destroy(const api::PackedState& desired, ApplyResult& result) const;
  [[nodiscard]] base::Status MoveToTrash(std::string_view repo_root, const std::string& name,
                                         const std::string& path,
                                         std::optional<sys::UniqueFd>& root_fd,
                                         std::optional<sys::UniqueFd>& trash_fd,
                                         ApplyResult& result) const;
};

}  // namespace ulvane::apply
