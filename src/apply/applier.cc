#include "apply/applier.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include "apply/atomic_file.h"
#include "apply/authorized_keys.h"
#include "apply/key_fingerprint.h"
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

// A key line of a block, read back.
struct KeyEntry {
  std::string_view Path;
  std::string_view Blob;
  std::string_view PublicKey;
  std::string Directory;
  std::string Name;
  KeyAccess Access;
};

std::vector<KeyEntry> ReadKeyLines(std::string_view block, std::string_view repo_root) {
  const std::string root = CleanPath(repo_root);
  std::vector<KeyEntry> entries;
  while (!block.empty()) {
    const size_t end = std::min(block.find('\n'), block.size());
    const auto parsed = ParseKeyLine(block.substr(0, end));
    block.remove_prefix(std::min(end + 1, block.size()));
    if (!parsed) continue;
    KeyEntry entry{
        .Path = parsed->Path,
        .Blob = KeyBlob(parsed->PublicKey),
        .PublicKey = parsed->PublicKey,
        .Directory = IsBelowRepoRoot(repo_root, parsed->Path)
                         ? std::string(BelowRoot(root, parsed->Path))
                         : std::string(parsed->Path),
        .Name = {},
        .Access = {.AppendOnly = parsed->AppendOnly, .QuotaBytes = parsed->QuotaBytes},
    };
    // The comment is "<directory>/<name>", each sanitised, and either may hold "/". For a clean
    // directory (every one the server sends in practice) it starts with the directory as the
    // path names it; otherwise the name is taken to be what follows the last "/".
    const std::string_view comment = parsed->Comment;
    if (comment.size() > entry.Directory.size() && comment.starts_with(entry.Directory) &&
        comment[entry.Directory.size()] == '/') {
      entry.Name = comment.substr(entry.Directory.size() + 1);
    } else {
      const size_t slash = comment.rfind('/');
      entry.Name = slash == std::string_view::npos ? comment : comment.substr(slash + 1);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

KeyChange MakeChange(KeyChangeKind kind, const KeyEntry& entry) {
  return {.Kind = kind,
          .Directory = entry.Directory,
          .Name = entry.Name,
          .Fingerprint = KeyFingerprint(entry.PublicKey),
          .Access = entry.Access,
          .Before = {}};
}

// The key changes between two renderings of the block. A key that has several lines for one
// repository (the server listed it under several names) pairs with the old line of the same name
// first, then with any old line left.
std::vector<KeyChange> CompareKeyLines(std::string_view before, std::string_view after,
                                       std::string_view repo_root) {
  const std::vector<KeyEntry> old_entries = ReadKeyLines(before, repo_root);
  const std::vector<KeyEntry> new_entries = ReadKeyLines(after, repo_root);
  using Identity = std::pair<std::string_view, std::string_view>;  // path, blob
  std::map<Identity, std::vector<size_t>> old_by_key;
  for (size_t i = 0; i < old_entries.size(); ++i) {
    old_by_key[{old_entries[i].Path, old_entries[i].Blob}].push_back(i);
  }
  constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<size_t> partner(new_entries.size(), kNone);
  std::vector<bool> old_taken(old_entries.size(), false);
  for (const bool same_name : {true, false}) {
    for (size_t i = 0; i < new_entries.size(); ++i) {
      if (partner[i] != kNone) continue;
      const auto bucket = old_by_key.find({new_entries[i].Path, new_entries[i].Blob});
      if (bucket == old_by_key.end()) continue;
      for (const size_t j : bucket->second) {
        if (old_taken[j] || (same_name && old_entries[j].Name != new_entries[i].Name)) continue;
        partner[i] = j;
        old_taken[j] = true;
        break;
      }
    }
  }
  std::vector<KeyChange> changes;
  for (size_t j = 0; j < old_entries.size(); ++j) {
    if (!old_taken[j]) changes.push_back(MakeChange(KeyRevoked, old_entries[j]));
  }
  for (size_t i = 0; i < new_entries.size(); ++i) {
    if (partner[i] == kNone) {
      changes.push_back(MakeChange(KeyGranted, new_entries[i]));
    } else if (const KeyEntry& was = old_entries[partner[i]]; was.Access != new_entries[i].Access) {
      KeyChange change = MakeChange(KeyAccessChanged, new_entries[i]);
      change.Before = was.Access;
      changes.push_back(std::move(change));
    }
  }
  return changes;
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

base::Result<ApplyResult> Applier::Apply(const api::DesiredState& desired, ApplyMode mode,
                                         ApplyResult* done_before_failure) const {
  if (auto checked = CheckStatePaths(desired); !checked) return base::Fail(checked.error());
  ApplyResult result;
  const auto fail = [&](const base::Error& error) {
    if (done_before_failure != nullptr) *done_before_failure = std::move(result);
    return base::Fail(error);
  };
  const auto created = ensureDirectories(desired, result);
  // Written whatever the first phase gave: a revoked key must not keep working until a
  // directory can be made.
  const auto keys = writeAuthorizedKeys(desired, mode, result);
  // When both failed, the key phase's error shows on the retry, if it is still there.
  if (!created) return fail(created.error());
  if (!keys) return fail(keys.error());
  if (auto destroyed = destroy(desired, result); !destroyed) return fail(destroyed.error());
  return result;
}

base::Status Applier::ensureDirectories(const api::DesiredState& desired,
                                        ApplyResult& result) const {
  const std::string root = CleanPath(desired.RepoRoot);
  const bool owner_from_parent = sys::RunningAsRoot();
  for (const auto& repository : desired.Repositories) {
    const auto path = ManagedRepositoryPath(desired.RepoRoot, repository.Directory);
    if (!path) continue;
    auto st = sys::Stat(*path);
    if (st) continue;
    if (!st.error().IsErrno(ENOENT)) return base::Fail(base::Wrapf(st.error(), "stat {}", *path));
    if (!DryRun) {
      if (auto made =
              sys::MakeDirectories(root, BelowRoot(root, *path), kDirectoryMode, owner_from_parent);
          !made) {
        return base::Fail(base::Wrapf(made.error(), "create repository directory {}", *path));
      }
    }
    result.Created.push_back(repository.Directory);
  }
  return {};
}

base::Status Applier::writeAuthorizedKeys(const api::DesiredState& desired, ApplyMode mode,
                                          ApplyResult& result) const {
  const std::string& path = desired.AuthorizedKeysPath;
  if (path.empty()) return {};
  std::string existing;
  if (auto content = sys::ReadRegularFile(path, kMaxAuthorizedKeysSize)) {
    existing = std::move(*content);
  } else if (!content.error().IsErrno(ENOENT)) {
    return base::Fail(base::Wrapf(content.error(), "read {}", path));
  }
  const std::string block = RenderBlock(desired);
  const ExtractedBlock found = ExtractBlock(existing);
  if (found.Found && found.Block == block) return {};
  if (!DryRun) {
    const FileOwner owner = sys::RunningAsRoot() ? FileOwner::KeepOwner : FileOwner::Writer;
    if (auto written = writeFileAtomic(path, Merge(existing, block), kAuthorizedKeysMode, owner);
        !written) {
      return base::Fail(written.error());
    }
  }
  result.Drift = found.Found && mode == ModeReconcile;
  result.KeyChanges = CompareKeyLines(found.Block, block, desired.RepoRoot);
  return {};
}

base::Status Applier::destroy(const api::DesiredState& desired, ApplyResult& result) const {
  for (const auto& name : desired.Destroy) {
    const auto path = DestroyPath(desired.RepoRoot, name);
    if (!path) return base::Fail(path.error());
    // Only "does not exist" skips a name; any other failure to look still attempts the removal,
    // which reports what stands in the way.
    if (auto st = sys::Stat(*path); !st && st.error().IsErrno(ENOENT)) continue;
    if (!DryRun) {
      if (auto removed = sys::RemoveTree(*path); !removed) {
        return base::Fail(base::Wrapf(removed.error(), "destroy repository {}", *path));
      }
    }
    result.Destroyed.push_back(name);
  }
  return {};
}

}  // namespace ulvane::apply
