// Brings the host in line with a desired state: repository directories, the managed block of the
// authorized_keys file, and the removal of repositories the server names for destruction.
#pragma once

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

struct ApplyResult {
  // Directory values (as received) of repositories whose directories were missing, in the order
  // of Repositories. In dry-run mode: those that would be created.
  std::vector<std::string> Created;
  // Names from Destroy (as received) whose paths were present, in the order of Destroy. In
  // dry-run mode: those that would be destroyed.
  std::vector<std::string> Destroyed;
  // The file held a managed block that differed from the rendering, in ModeReconcile.
  bool Drift = false;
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
  // Otherwise the first error ends the call. Nothing is rolled back after an error, and the
  // result is then not to be used.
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
  base::Result<ApplyResult> Apply(const api::DesiredState& desired, ApplyMode mode) const;

 private:
  base::Result<std::vector<std::string>> ensureDirectories(const api::DesiredState& desired) const;
  base::Result<bool> writeAuthorizedKeys(const api::DesiredState& desired, ApplyMode mode) const;
  base::Result<std::vector<std::string>> destroy(const api::DesiredState& desired) const;
};

}  // namespace ulvane::apply
