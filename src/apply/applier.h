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

// Whether `name` may be destroyed: not empty, not "." or "..", no "/" or "\", and unchanged by
// lexical cleaning.
bool safeDirectoryName(std::string_view name);

struct Applier {
  // Read the disk and work out every result as in a real run, but create, write and remove
  // nothing.
  bool DryRun = false;

  // Runs, in this order and stopping at the first error: creating the missing repository
  // directories (mode 0700 and missing parents), rewriting the authorized_keys file (mode 0600)
  // when its managed block is missing or differs, and removing the repositories named in
  // Destroy. Nothing is rolled back after an error, and the result is then not to be used.
  //
  // A repository whose path is not strictly below the repository root (an empty or "."
  // Directory, or one that climbs out with "..") gets no directory and no key lines; the rest of
  // the state applies as usual. With an empty RepoRoot nothing is destroyed: every Destroy name is
  // refused, since a path relative to the working directory ("/" under a service manager) could
  // name anything.
  base::Result<ApplyResult> Apply(const api::DesiredState& desired, ApplyMode mode) const;

 private:
  base::Result<std::vector<std::string>> ensureDirectories(const api::DesiredState& desired) const;
  base::Result<bool> writeAuthorizedKeys(const api::DesiredState& desired, ApplyMode mode) const;
  base::Result<std::vector<std::string>> destroy(const api::DesiredState& desired) const;
};

}  // namespace ulvane::apply
