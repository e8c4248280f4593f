#include "apply/applier.h"

#include <cerrno>

#include "apply/atomic_file.h"
#include "apply/authorized_keys.h"
#include "base/quote.h"
#include "sys/files.h"
#include "sys/remove_tree.h"

namespace ulvane::apply {

namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kAuthorizedKeysMode = 0600;

}  // namespace

bool safeDirectoryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos && CleanPath(name) == name;
}

base::Result<ApplyResult> Applier::Apply(const api::DesiredState& desired, ApplyMode mode) const {
  ApplyResult result;
  auto created = ensureDirectories(desired);
  if (!created) return base::Fail(created.error());
  result.Created = std::move(*created);
  auto drift = writeAuthorizedKeys(desired, mode);
  if (!drift) return base::Fail(drift.error());
  result.Drift = *drift;
  auto destroyed = destroy(desired);
  if (!destroyed) return base::Fail(destroyed.error());
  result.Destroyed = std::move(*destroyed);
  return result;
}

base::Result<std::vector<std::string>> Applier::ensureDirectories(
    const api::DesiredState& desired) const {
  std::vector<std::string> created;
  for (const auto& repository : desired.Repositories) {
    const std::string path = RepositoryPath(desired.RepoRoot, repository.Directory);
    if (!IsBelowRepoRoot(desired.RepoRoot, path)) continue;
    auto st = sys::Stat(path);
    if (st) continue;
    if (!st.error().IsErrno(ENOENT)) return base::Fail(base::Wrapf(st.error(), "stat {}", path));
    created.push_back(repository.Directory);
    if (DryRun) continue;
    if (auto made = sys::MakeDirectories(path, kDirectoryMode); !made) {
      return base::Fail(base::Wrapf(made.error(), "create repository directory {}", path));
    }
  }
  return created;
}

base::Result<bool> Applier::writeAuthorizedKeys(const api::DesiredState& desired,
                                                ApplyMode mode) const {
  const std::string& path = desired.AuthorizedKeysPath;
  if (path.empty()) return false;
  std::string existing;
  if (auto content = sys::ReadWholeFile(path)) {
    existing = std::move(*content);
  } else if (!content.error().IsErrno(ENOENT)) {
    return base::Fail(base::Wrapf(content.error(), "read {}", path));
  }
  const std::string block = RenderBlock(desired);
  const ExtractedBlock found = ExtractBlock(existing);
  if (found.Found && found.Block == block) return false;
  const bool drift = found.Found && mode == ModeReconcile;
  if (!DryRun) {
    if (auto written = writeFileAtomic(path, Merge(existing, block), kAuthorizedKeysMode);
        !written) {
      return base::Fail(written.error());
    }
  }
  return drift;
}

base::Result<std::vector<std::string>> Applier::destroy(const api::DesiredState& desired) const {
  std::vector<std::string> destroyed;
  for (const auto& name : desired.Destroy) {
    if (!safeDirectoryName(name)) {
      return base::Fail(
          base::Errorf("refusing to destroy unsafe directory name {}", base::Quote(name)));
    }
    // Relative to the working directory, which is "/" under a service manager, "etc" would be
    // /etc: without a root there is nothing the server may destroy.
    if (desired.RepoRoot.empty()) {
      return base::Fail(
          base::Errorf("refusing to destroy {} without a repository root", base::Quote(name)));
    }
    const std::string path = RepositoryPath(desired.RepoRoot, name);
    // Only "does not exist" skips a name; any other failure to look still attempts the removal,
    // which reports what stands in the way.
    if (auto st = sys::Stat(path); !st && st.error().IsErrno(ENOENT)) continue;
    destroyed.push_back(name);
    if (DryRun) continue;
    if (auto removed = sys::RemoveTree(path); !removed) {
      return base::Fail(base::Wrapf(removed.error(), "destroy repository {}", path));
    }
  }
  return destroyed;
}

}  // namespace ulvane::apply
