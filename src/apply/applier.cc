#include "apply/applier.h"

#include <cerrno>

#include "apply/atomic_file.h"
#include "apply/authorized_keys.h"
#include "base/path.h"
#include "base/quote.h"
#include "sys/files.h"
#include "sys/remove_tree.h"

namespace ulvane::apply {

namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kAuthorizedKeysMode = 0600;
constexpr size_t kMaxAuthorizedKeysSize = size_t{64} << 20;

// The part of `path` below the cleaned `root`; `path` must have passed IsBelowRepoRoot.
std::string_view BelowRoot(std::string_view root, std::string_view path) {
  if (root == ".") return path;
  if (root == "/") return path.substr(1);
  return path.substr(root.size() + 1);
}

}  // namespace

bool safeDirectoryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos && !base::ContainsNul(name) &&
         CleanPath(name) == name;
}

base::Status CheckStatePaths(const api::DesiredState& desired) {
  if (base::ContainsNul(desired.RepoRoot)) {
    return base::Fail(
        base::Errorf("repository root {} contains a NUL byte", base::Quote(desired.RepoRoot)));
  }
  if (base::ContainsNul(desired.AuthorizedKeysPath)) {
    return base::Fail(base::Errorf("authorized_keys path {} contains a NUL byte",
                                   base::Quote(desired.AuthorizedKeysPath)));
  }
  return {};
}

base::Result<std::string> DestroyPath(std::string_view repo_root, std::string_view name) {
  if (!safeDirectoryName(name)) {
    return base::Fail(
        base::Errorf("refusing to destroy unsafe directory name {}", base::Quote(name)));
  }
  if (base::ContainsNul(repo_root)) {
    return base::Fail(
        base::Errorf("repository root {} contains a NUL byte", base::Quote(repo_root)));
  }
  if (CleanPath(repo_root) == ".") {
    return base::Fail(
        base::Errorf("refusing to destroy {} without a repository root", base::Quote(name)));
  }
  return RepositoryPath(repo_root, name);
}

base::Result<ApplyResult> Applier::Apply(const api::DesiredState& desired, ApplyMode mode) const {
  if (auto checked = CheckStatePaths(desired); !checked) return base::Fail(checked.error());
  ApplyResult result;
  auto created = ensureDirectories(desired);
  // Written whatever the first phase gave: a revoked key must not keep working until a
  // directory can be made.
  auto drift = writeAuthorizedKeys(desired, mode);
  // When both failed, the key phase's error shows on the retry, if it is still there.
  if (!created) return base::Fail(created.error());
  if (!drift) return base::Fail(drift.error());
  result.Created = std::move(*created);
  result.Drift = *drift;
  auto destroyed = destroy(desired);
  if (!destroyed) return base::Fail(destroyed.error());
  result.Destroyed = std::move(*destroyed);
  return result;
}

base::Result<std::vector<std::string>> Applier::ensureDirectories(
    const api::DesiredState& desired) const {
  const std::string root = CleanPath(desired.RepoRoot);
  const bool owner_from_parent = sys::RunningAsRoot();
  std::vector<std::string> created;
  for (const auto& repository : desired.Repositories) {
    const auto path = ManagedRepositoryPath(desired.RepoRoot, repository.Directory);
    if (!path) continue;
    auto st = sys::Stat(*path);
    if (st) continue;
    if (!st.error().IsErrno(ENOENT)) return base::Fail(base::Wrapf(st.error(), "stat {}", *path));
    created.push_back(repository.Directory);
    if (DryRun) continue;
    if (auto made =
            sys::MakeDirectories(root, BelowRoot(root, *path), kDirectoryMode, owner_from_parent);
        !made) {
      return base::Fail(base::Wrapf(made.error(), "create repository directory {}", *path));
    }
  }
  return created;
}

base::Result<bool> Applier::writeAuthorizedKeys(const api::DesiredState& desired,
                                                ApplyMode mode) const {
  const std::string& path = desired.AuthorizedKeysPath;
  if (path.empty()) return false;
  std::string existing;
  if (auto content = sys::ReadRegularFile(path, kMaxAuthorizedKeysSize)) {
    existing = std::move(*content);
  } else if (!content.error().IsErrno(ENOENT)) {
    return base::Fail(base::Wrapf(content.error(), "read {}", path));
  }
  const std::string block = RenderBlock(desired);
  const ExtractedBlock found = ExtractBlock(existing);
  if (found.Found && found.Block == block) return false;
  const bool drift = found.Found && mode == ModeReconcile;
  if (!DryRun) {
    const FileOwner owner = sys::RunningAsRoot() ? FileOwner::KeepOwner : FileOwner::Writer;
    if (auto written = writeFileAtomic(path, Merge(existing, block), kAuthorizedKeysMode, owner);
        !written) {
      return base::Fail(written.error());
    }
  }
  return drift;
}

base::Result<std::vector<std::string>> Applier::destroy(const api::DesiredState& desired) const {
  std::vector<std::string> destroyed;
  for (const auto& name : desired.Destroy) {
    const auto path = DestroyPath(desired.RepoRoot, name);
    if (!path) return base::Fail(path.error());
    // Only "does not exist" skips a name; any other failure to look still attempts the removal,
    // which reports what stands in the way.
    if (auto st = sys::Stat(*path); !st && st.error().IsErrno(ENOENT)) continue;
    destroyed.push_back(name);
    if (DryRun) continue;
    if (auto removed = sys::RemoveTree(*path); !removed) {
      return base::Fail(base::Wrapf(removed.error(), "destroy repository {}", *path));
    }
  }
  return destroyed;
}

}  // namespace ulvane::apply
