#include "apply/applier.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <utility>

#include "apply/authorized_keys.h"
#include "apply/key_fingerprint.h"
#include "apply/repository_path.h"
#include "base/path.h"
#include "base/quote.h"
#include "sys/atomic_file.h"
#include "sys/files.h"
#include "sys/remove_tree.h"
#include "sys/walk.h"

namespace ulvane::apply {

namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kAuthorizedKeysMode = 0600;
constexpr size_t kMaxAuthorizedKeysSize = size_t{64} << 20;
// Names tried for one move in the trash before giving up: the same name destroyed again within a
// second, after a restore.
constexpr int kMaxTrashAttempts = 1000;

using WallTime = std::chrono::system_clock::time_point;

// "20261216T051251Z".
std::string TrashStamp(WallTime time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{seconds - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

// The time a TrashStamp names, when `text` is exactly one.
std::optional<WallTime> ParseTrashStamp(std::string_view text) {
  constexpr std::string_view kShape = "ddddddddTddddddZ";
  if (text.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    if (kShape[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != kShape[i]) {
      return std::nullopt;
    }
  }
  const auto number = [&](size_t at, size_t digits) {
    int value = 0;
    for (size_t i = at; i < at + digits; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const std::chrono::year_month_day date{std::chrono::year(number(0, 4)),
                                         std::chrono::month(static_cast<unsigned>(number(4, 2))),
                                         std::chrono::day(static_cast<unsigned>(number(6, 2)))};
  const int hours = number(9, 2), minutes = number(11, 2), seconds = number(13, 2);
  if (!date.ok() || hours > 23 || minutes > 59 || seconds > 59) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(hours) + std::chrono::minutes(minutes) +
         std::chrono::seconds(seconds);
}

// A key line of a block, read back.
struct KeyEntry {
  std::string_view path;
  std::string_view blob;
  std::string_view public_key;
  std::string directory;
  std::string name;
  KeyAccess access;
};

// The key line `line` (without its LF) read back, when it is one; `root` is repo_root cleaned.
// The views point into the line.
std::optional<KeyEntry> ReadKeyEntry(std::string_view line, std::string_view repo_root,
                                     std::string_view root) {
  const auto parsed = ParseKeyLine(line);
  if (!parsed) return std::nullopt;
  KeyEntry entry{
      .path = parsed->path,
      .blob = KeyBlob(parsed->public_key),
      .public_key = parsed->public_key,
      .directory = IsBelowRepoRoot(repo_root, parsed->path)
                       ? std::string(BelowRoot(root, parsed->path))
                       : std::string(parsed->path),
      .name = {},
      .access = {.append_only = parsed->append_only, .quota_bytes = parsed->quota_bytes},
  };
  // The comment is "<directory>/<name>", each sanitised, and either may hold "/". For a clean
  // directory (every one the server sends in practice) it starts with the directory as the
  // path names it; otherwise the name is taken to be what follows the last "/".
  const std::string_view comment = parsed->comment;
  if (comment.size() > entry.directory.size() && comment.starts_with(entry.directory) &&
      comment[entry.directory.size()] == '/') {
    entry.name = comment.substr(entry.directory.size() + 1);
  } else {
    const size_t slash = comment.rfind('/');
    entry.name = slash == std::string_view::npos ? comment : comment.substr(slash + 1);
  }
  return entry;
}

std::vector<KeyEntry> ReadKeyLines(std::string_view block, std::string_view repo_root) {
  const std::string root = base::CleanPath(repo_root);
  std::vector<KeyEntry> entries;
  while (!block.empty()) {
    const size_t end = std::min(block.find('\n'), block.size());
    auto entry = ReadKeyEntry(block.substr(0, end), repo_root, root);
    block.remove_prefix(std::min(end + 1, block.size()));
    if (entry) entries.push_back(std::move(*entry));
  }
  return entries;
}

// Calls visit(entry) for each key line of the block rendered for `desired`, in order. The lines
// are made again for each call rather than held: for a large state they would take as much
// memory as the block itself, which is never held whole either.
template <class Visit>
void ForEachRenderedKey(const api::PackedState& desired, Visit&& visit) {
  const std::string root = base::CleanPath(desired.repo_root());
  RenderBlockLines(desired, [&](std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (auto entry = ReadKeyEntry(line, desired.repo_root(), root)) visit(*entry);
    return true;
  });
}

KeyChange MakeChange(KeyChangeKind kind, const KeyEntry& entry) {
  return {.kind = kind,
          .directory = entry.directory,
          .name = entry.name,
          .fingerprint = KeyFingerprint(entry.public_key),
          .access = entry.access,
          .before = {}};
}

// The key changes from the block `before` to the block rendered for `desired`. A key that has
// several lines for one repository (the server listed it under several names) pairs with the old
// line of the same name first, then with any old line left.
std::vector<KeyChange> CompareKeyLines(std::string_view before, const api::PackedState& desired) {
  const std::vector<KeyEntry> old_entries = ReadKeyLines(before, desired.repo_root());
  using Identity = std::pair<std::string_view, std::string_view>;  // path, blob
  std::map<Identity, std::vector<size_t>> old_by_key;
  for (size_t i = 0; i < old_entries.size(); ++i) {
    old_by_key[{old_entries[i].path, old_entries[i].blob}].push_back(i);
  }
  constexpr size_t kNone = static_cast<size_t>(-1);
  // The old line each new one pairs with, by the new line's place in the block.
  std::vector<size_t> partner;
  std::vector<bool> old_taken(old_entries.size(), false);
  // Counted on the last pass, so that the list is made at its size: a first apply grants a line
  // per key.
  size_t new_changes = 0;
  for (const bool same_name : {true, false}) {
    size_t i = 0;
    ForEachRenderedKey(desired, [&](const KeyEntry& entry) {
      if (same_name) partner.push_back(kNone);
      size_t& paired = partner[i++];
      const auto bucket =
          paired == kNone ? old_by_key.find({entry.path, entry.blob}) : old_by_key.end();
      if (bucket != old_by_key.end()) {
        for (const size_t j : bucket->second) {
          if (old_taken[j] || (same_name && old_entries[j].name != entry.name)) continue;
          paired = j;
          old_taken[j] = true;
          break;
        }
      }
      if (!same_name && (paired == kNone || old_entries[paired].access != entry.access)) {
        ++new_changes;
      }
    });
  }
  std::vector<KeyChange> changes;
  changes.reserve(static_cast<size_t>(std::count(old_taken.begin(), old_taken.end(), false)) +
                  new_changes);
  for (size_t j = 0; j < old_entries.size(); ++j) {
    if (!old_taken[j]) changes.push_back(MakeChange(KeyChangeKind::kRevoked, old_entries[j]));
  }
  size_t i = 0;
  ForEachRenderedKey(desired, [&](const KeyEntry& entry) {
    const size_t was = partner[i++];
    if (was == kNone) {
      changes.push_back(MakeChange(KeyChangeKind::kGranted, entry));
    } else if (old_entries[was].access != entry.access) {
      KeyChange change = MakeChange(KeyChangeKind::kAccessChanged, entry);
      change.before = old_entries[was].access;
      changes.push_back(std::move(change));
    }
  });
  return changes;
}

// Whether the authorized_keys file at `path` holds the block as rendered for `desired`, read
// piece by piece: a large unchanged file is never held whole. Anything that keeps the answer from
// being known (the file missing, unreadable, not a regular file, growing past the limit) is a
// no: the caller then reads it whole, and reports what it finds.
bool FileHoldsBlock(const std::string& path, const api::PackedState& desired) {
  auto fd = sys::OpenRegularFile(path, kMaxAuthorizedKeysSize);
  if (!fd) return false;
  std::vector<char> buffer(size_t{1} << 16);
  size_t total = 0;
  return TextHoldsBlock(desired, [&]() -> std::string_view {
    auto n = sys::Read(fd->get(), buffer.data(), buffer.size());
    if (!n || *n == 0 || (total += *n) > kMaxAuthorizedKeysSize) return {};
    return {buffer.data(), *n};
  });
}

}  // namespace

bool SafeDirectoryName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos && !base::ContainsNul(name) &&
         base::CleanPath(name) == name;
}

base::Status CheckStatePaths(const api::PackedState& desired) {
  if (base::ContainsNul(desired.repo_root())) {
    return base::Fail(
        base::Errorf("repository root {} contains a NUL byte", base::Quote(desired.repo_root())));
  }
  if (base::ContainsNul(desired.authorized_keys_path())) {
    return base::Fail(base::Errorf("authorized_keys path {} contains a NUL byte",
                                   base::Quote(desired.authorized_keys_path())));
  }
  return {};
}

base::Result<std::string> DestroyPath(std::string_view repo_root, std::string_view name) {
  if (!SafeDirectoryName(name)) {
    return base::Fail(
        base::Errorf("refusing to destroy unsafe directory name {}", base::Quote(name)));
  }
  if (name == base::kTrashDirectory) {
    return base::Fail(base::Errorf("refusing to destroy the trash folder {}", base::Quote(name)));
  }
  if (base::ContainsNul(repo_root)) {
    return base::Fail(
        base::Errorf("repository root {} contains a NUL byte", base::Quote(repo_root)));
  }
  if (base::CleanPath(repo_root) == ".") {
    return base::Fail(
        base::Errorf("refusing to destroy {} without a repository root", base::Quote(name)));
  }
  return RepositoryPath(repo_root, name);
}

std::string TrashEntryName(std::string_view name, std::chrono::system_clock::time_point moved,
                           int attempt) {
  std::string entry = fmt::format("{}.{}", name, TrashStamp(moved));
  if (attempt > 0) entry += fmt::format(".{}", attempt);
  return entry;
}

std::optional<std::chrono::system_clock::time_point> TrashEntryTime(std::string_view entry) {
  // A suffix ends in a digit, a bare stamp in "Z": the two forms cannot be mistaken.
  if (!entry.empty() && entry.back() != 'Z') {
    const size_t dot = entry.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view suffix = entry.substr(dot + 1);
    if (suffix.empty() || suffix.size() > 9 || suffix[0] == '0' ||
        suffix.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    entry = entry.substr(0, dot);
  }
  const size_t dot = entry.rfind('.');
  if (dot == std::string_view::npos || !SafeDirectoryName(entry.substr(0, dot))) {
    return std::nullopt;
  }
  return ParseTrashStamp(entry.substr(dot + 1));
}

base::Result<ApplyResult> Applier::Apply(const api::PackedState& desired, ApplyMode mode,
                                         ApplyResult* done_before_failure) const {
  if (auto checked = CheckStatePaths(desired); !checked) return base::Fail(checked.error());
  ApplyResult result;
  const auto fail = [&](const base::Error& error) {
    if (done_before_failure != nullptr) *done_before_failure = std::move(result);
    return base::Fail(error);
  };
  const auto created = EnsureDirectories(desired, result);
  // Written whatever the first phase gave: a revoked key must not keep working until a
  // directory can be made.
  const auto keys = WriteAuthorizedKeys(desired, mode, result);
  // When both failed, the key phase's error shows on the retry, if it is still there.
  if (!created) return fail(created.error());
  if (!keys) return fail(keys.error());
  if (auto destroyed = Destroy(desired, result); !destroyed) return fail(destroyed.error());
  return result;
}

base::Status Applier::EnsureDirectories(const api::PackedState& desired,
                                        ApplyResult& result) const {
  const std::string root = base::CleanPath(desired.repo_root());
  const bool owner_from_parent = sys::RunningAsRoot();
  for (const auto& repository : desired.repositories()) {
    const auto path = ManagedRepositoryPath(desired.repo_root(), repository.directory);
    if (!path) continue;
    auto st = sys::Stat(*path);
    if (st) continue;
    if (!st.error().IsErrno(ENOENT)) return base::Fail(base::Wrapf(st.error(), "stat {}", *path));
    if (!dry_run) {
      if (auto made =
              sys::MakeDirectories(root, BelowRoot(root, *path), kDirectoryMode, owner_from_parent);
          !made) {
        return base::Fail(base::Wrapf(made.error(), "create repository directory {}", *path));
      }
    }
    result.created.emplace_back(repository.directory);
  }
  return {};
}

base::Status Applier::WriteAuthorizedKeys(const api::PackedState& desired, ApplyMode mode,
                                          ApplyResult& result) const {
  const std::string path(desired.authorized_keys_path());
  if (path.empty()) return {};
  // Nearly every call finds the block as it should be.
  if (FileHoldsBlock(path, desired)) return {};
  std::string existing;
  if (auto content = sys::ReadRegularFile(path, kMaxAuthorizedKeysSize)) {
    existing = std::move(*content);
  } else if (!content.error().IsErrno(ENOENT)) {
    return base::Fail(base::Wrapf(content.error(), "read {}", path));
  }
  const ExtractedBlock found = ExtractBlock(existing);
  // The file may have changed since it was found not to match. The rendering and the new text
  // would each be as large as the file: the block is written line by line as it is rendered, and
  // the key changes are found by rendering it again.
  if (found.found && BlockMatches(desired, found.block)) return {};
  if (!dry_run) {
    const sys::FileOwner owner =
        sys::RunningAsRoot() ? sys::FileOwner::kKeepOwner : sys::FileOwner::kWriter;
    const BlockPlace place = PlaceBlock(existing);
    auto written = sys::WriteFileAtomic(
        path,
        [&](const sys::PieceWriter& write) -> base::Status {
          base::Status status;
          for (const std::string_view piece : {place.before, place.separator}) {
            if (status = write(piece); !status) return status;
          }
          RenderBlockLines(desired, [&](std::string_view line) {
            status = write(line);
            return status.has_value();
          });
          if (!status) return status;
          return write(place.after);
        },
        kAuthorizedKeysMode, owner);
    if (!written) return base::Fail(written.error());
  }
  result.drift = found.found && mode == ApplyMode::kReconcile;
  result.key_changes = CompareKeyLines(found.block, desired);
  return {};
}

base::Status Applier::Destroy(const api::PackedState& desired, ApplyResult& result) const {
  // Opened at the first move, then kept for the rest of the phase.
  std::optional<sys::UniqueFd> root_fd;
  std::optional<sys::UniqueFd> trash_fd;
  for (const std::string_view packed_name : desired.destroy()) {
    const std::string name(packed_name);
    const auto path = DestroyPath(desired.repo_root(), name);
    if (!path) return base::Fail(path.error());
    // Only "does not exist" skips a name; any other failure to look still attempts the removal,
    // which reports what stands in the way.
    if (auto st = sys::Stat(*path); !st && st.error().IsErrno(ENOENT)) continue;
    if (destroy_delay > base::Duration::zero()) {
      if (auto moved = MoveToTrash(desired.repo_root(), name, *path, root_fd, trash_fd, result);
          !moved) {
        return moved;
      }
      continue;
    }
    if (!dry_run) {
      if (auto removed = sys::RemoveTree(*path); !removed) {
        return base::Fail(base::Wrapf(removed.error(), "destroy repository {}", *path));
      }
    }
    result.destroyed.push_back(name);
  }
  return {};
}

}  // namespace ulvane::apply

namespace ulvane::apply {

base::Status Applier::MoveToTrash(std::string_view repo_root, const std::string& name,
                                  const std::string& path, std::optional<sys::UniqueFd>& root_fd,
                                  std::optional<sys::UniqueFd>& trash_fd,
                                  ApplyResult& result) const {
  const std::string root = base::CleanPath(repo_root);
  const std::string trash_path = RepositoryPath(repo_root, base::kTrashDirectory);
  if (!root_fd) {
    auto opened = sys::OpenDirectory(root);
    if (!opened) {
      return base::Fail(base::Wrapf(opened.error(), "open repository root {}", root));
    }
    root_fd = std::move(*opened);
  }
  if (!trash_fd && !dry_run) {
    auto made = sys::MakeDirectoryAt(*root_fd, std::string(base::kTrashDirectory), kDirectoryMode,
                                     sys::RunningAsRoot(), trash_path);
    if (!made) return base::Fail(base::Wrapf(made.error(), "create trash folder {}", trash_path));
    trash_fd = std::move(*made);
  } else if (!trash_fd) {
    // A dry run makes no folder; without one, every first name is free.
    auto opened = sys::OpenDirectoryAt(*root_fd, base::kTrashDirectory);
    if (opened) trash_fd = std::move(*opened);
  }
  const auto moved = std::chrono::floor<std::chrono::seconds>(now());
  for (int attempt = 0; attempt < kMaxTrashAttempts; ++attempt) {
    const std::string entry = TrashEntryName(name, moved, attempt);
    if (dry_run) {
      if (trash_fd && sys::LinkStatAt(*trash_fd, entry)) continue;
    } else if (auto renamed = sys::MoveNoReplace(*root_fd, name, *trash_fd, entry); !renamed) {
      if (renamed.error().IsErrno(EEXIST)) continue;
      // Gone since it was looked at: nothing left to move.
      if (renamed.error().IsErrno(ENOENT)) return {};
      return base::Fail(base::Wrapf(renamed.error(), "move repository {} to trash", path));
    }
    result.trashed.push_back(
        {.directory = name, .trash_name = entry, .purge_after = moved + destroy_delay});
    return {};
  }
  return base::Fail(
      base::Wrapf(base::Error::FromErrno(EEXIST), "move repository {} to trash", path));
}

base::Result<std::vector<std::string>> Applier::PurgeTrash(
    std::string_view repo_root, std::vector<std::string>* done_before_failure) const {
  std::vector<std::string> purged;
  if (destroy_delay <= base::Duration::zero() || base::ContainsNul(repo_root) ||
      base::CleanPath(repo_root) == ".") {
    return purged;
  }
  const std::string root = base::CleanPath(repo_root);
  const std::string trash_path = RepositoryPath(repo_root, base::kTrashDirectory);
  auto root_fd = sys::OpenDirectory(root);
  if (!root_fd) {
    if (root_fd.error().IsErrno(ENOENT)) return purged;
    return base::Fail(base::Wrapf(root_fd.error(), "open trash folder {}", trash_path));
  }
  auto trash_fd = sys::OpenDirectoryAt(*root_fd, base::kTrashDirectory);
  if (!trash_fd) {
    if (trash_fd.error().IsErrno(ENOENT)) return purged;
    return base::Fail(base::Wrapf(trash_fd.error(), "open trash folder {}", trash_path));
  }
  auto listing = sys::ReadDirectory(*trash_fd);
  if (!listing) {
    return base::Fail(base::Wrapf(listing.error(), "read trash folder {}", trash_path));
  }
  const auto current = now();
  std::optional<base::Error> first_failure;
  for (const sys::DirectoryEntry& entry : *listing) {
    const auto moved = TrashEntryTime(entry.name);
    if (!moved || current <= *moved + destroy_delay) continue;
    if (!dry_run) {
      const std::string shown = trash_path + "/" + entry.name;
      if (auto removed = sys::RemoveTreeAt(*trash_fd, entry.name, shown); !removed) {
        if (!first_failure) first_failure = base::Wrapf(removed.error(), "purge {}", shown);
        continue;
      }
    }
    purged.push_back(entry.name);
  }
  if (first_failure) {
    if (done_before_failure != nullptr) *done_before_failure = std::move(purged);
    return base::Fail(*first_failure);
  }
  return purged;
}

}  // namespace ulvane::apply
