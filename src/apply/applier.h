// Brings the host in line with a desired state: repository directories, the managed block of the
// authorized_keys file, and the removal of repositories the server names for destruction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "base/error.h"

namespace ulvane::apply {

enum ApplyMode {
  ModeApply = 0,      // a desired state just received
  ModeReconcile = 1,  // the last applied desired state again; only this mode reports drift
};

// What a key line lets its key do in its repository.
struct KeyAccess {
  bool AppendOnly = false;            // --append-only: the key can add archives but not delete
  std::optional<int64_t> QuotaBytes;  // --storage-quota, the repository's; nullopt: none
  friend bool operator==(const KeyAccess&, const KeyAccess&) = default;
};

enum KeyChangeKind {
  KeyGranted = 0,        // the key has a line for the repository it had none for
  KeyRevoked = 1,        // the key lost its line for the repository
  KeyAccessChanged = 2,  // the key kept its line, with another access mode or quota
};

// One change of the managed block, found by comparing its key lines before and after the rewrite
// (ParseKeyLine). A key is its repository path and its blob (KeyBlob): another name or comment
// for the same key is no change of access and is not listed.
struct KeyChange {
  KeyChangeKind Kind = KeyGranted;
  // The repository's directory below the root as the line names it (the cleaned Directory), or
  // the line's whole path when it lies outside the current root (a line written for another).
  std::string Directory;
  // The key's name as the line's comment holds it (sanitised).
  std::string Name;
  // KeyFingerprint of the key text: "SHA256:...", or "SHA256:?" for a blob that does not decode.
  std::string Fingerprint;
  KeyAccess Access;  // what the key may do now; for KeyRevoked, what it could do
  KeyAccess Before;  // for KeyAccessChanged, what it could do before; otherwise unused
  friend bool operator==(const KeyChange&, const KeyChange&) = default;
};

struct ApplyResult {
  // Directory values (as received) of repositories whose directories were missing, in the order
  // of Repositories. In dry-run mode: those that would be created.
  std::vector<std::string> Created;
  // Names from Destroy (as received) whose paths were present, in the order of Destroy. In
  // dry-run mode: those that would be destroyed.
  std::vector<std::string> Destroyed;
  // The file held a managed block that differed from the rendering, in ModeReconcile.
  bool Drift = false;
  // The key lines that went, changed or came when the file was rewritten (in dry-run mode: would
  // be): revocations in the order of the old block, then changes and grants in the order of the
  // new one. Empty when the block was left as it was. A line that is not of the managed form
  // (ParseKeyLine) is no key change: a hand-written line removed from the block counts as drift.
  std::vector<KeyChange> KeyChanges;
  friend bool operator==(const ApplyResult&, const ApplyResult&) = default;
};

// Whether `name` may be destroyed: not empty, not "." or "..", no "/", "\" or NUL byte, and
// unchanged by lexical cleaning.
bool safeDirectoryName(std::string_view name);

// Refuses a state whose repository root or authorized_keys path holds a NUL byte, which the kernel
// would read only up to the NUL, as another path than the text names: "repository root %q
// contains a NUL byte", "authorized_keys path %q contains a NUL byte" (root first).
base::Status CheckStatePaths(const api::DesiredState& desired);

// The path Apply removes for the Destroy name `name`, RepositoryPath(repo_root, name), or the
// refusal that stops the destroy phase: "refusing to destroy unsafe directory name %q" when
// !safeDirectoryName(name); "repository root %q contains a NUL byte"; "refusing to destroy %q
// without a repository root" when the root cleans to "." ("", ".", "./"): relative to the working
// directory, which is "/" under a service manager, "etc" would be /etc.
base::Result<std::string> DestroyPath(std::string_view repo_root, std::string_view name);

struct Applier {
  // Read the disk and work out every result as in a real run, but create, write and remove
  // nothing.
  bool DryRun = false;

  // Refuses the state, touching nothing, when CheckStatePaths does. Otherwise runs three phases:
  // creating the missing repository directories (mode 0700 and missing parents), rewriting the
  // authorized_keys file (mode 0600) when its managed block is missing or differs, and removing
  // the repositories named in Destroy. The key phase runs even when the first one failed, so that
  // a revoked key stops working at once rather than once a directory can be made; the destroy
  // phase then does not run and Apply returns the first phase's error, for the caller to retry.
  // Otherwise the first error ends the call. Nothing is rolled back after an error; when
  // `done_before_failure` is not null it then receives what the call did before it failed
  // (directories created, key lines changed, repositories removed; a repository whose removal
  // failed is not among them, even if part of it went), so that those changes can be told.
  //
  // A repository without a ManagedRepositoryPath (an empty or "." Directory, one that climbs out
  // with "..", a NUL byte) gets no directory and no key lines; the rest of the state applies as
  // usual. Each Destroy name goes through DestroyPath, whose refusal is the phase's error.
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
  base::Result<ApplyResult> Apply(const api::DesiredState& desired, ApplyMode mode,
                                  ApplyResult* done_before_failure = nullptr) const;

 private:
  // Each phase adds what it did to `result` as it goes, so that a failure leaves it true.
  base::Status ensureDirectories(const api::DesiredState& desired, ApplyResult& result) const;
  base::Status writeAuthorizedKeys(const api::DesiredState& desired, ApplyMode mode,
                                   ApplyResult& result) const;
  base::Status destroy(const api::DesiredState& desired, ApplyResult& result) const;
};

}  // namespace ulvane::apply
