#include "observe/scan.h"

#include <errno.h>

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "api/encode.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/time.h"
#include "sys/files.h"
#include "sys/fs_info.h"
#include "sys/line_reader.h"

namespace ulvane::observe {

namespace {

// Borg's "config" is read through a buffer of this size, newline included.
constexpr size_t kConfigLineBuffer = 64 * 1024;

// Products and sums of 64-bit counts wrap instead of overflowing into undefined behaviour; real
// file systems never get near the limit.
int64_t WrappingMultiply(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

class TreeMeasure : public sys::WalkVisitor {
 public:
  void Entry(const sys::FileMetadata& metadata) override {
    measured_ = true;
    total_ = static_cast<int64_t>(static_cast<uint64_t>(total_) +
                                  static_cast<uint64_t>(DiskUsage(metadata)));
    // A single time the report cannot carry would make every report of this host fail to
    // encode, for as long as the file keeps it.
    if (!api::EncodableTime(metadata.modified)) return;
    if (!latest_ || metadata.modified > *latest_) latest_ = metadata.modified;
  }
  // Unreadable entries and directories are skipped; the walk has already gone on.

  bool measured() const { return measured_; }
  int64_t total() const { return total_; }
  const std::optional<base::Timestamp>& latest() const { return latest_; }

 private:
  bool measured_ = false;
  int64_t total_ = 0;
  std::optional<base::Timestamp> latest_;
};

api::ObservedRepository Missing(const std::string& name) {
  api::ObservedRepository repository;
  repository.directory = name;
  return repository;
}

api::ObservedRepository Inspect(const sys::UniqueFd& directory, std::string_view name,
                                std::string id) {
  api::ObservedRepository repository;
  repository.directory = std::string(name);
  repository.exists = true;
  repository.borg_repo_id = std::move(id);

  TreeMeasure measure;
  sys::WalkTree(directory, measure);
  if (measure.measured()) repository.size_bytes = measure.total();
  repository.last_activity_at = measure.latest();
  return repository;
}

// Whether an open failure means the name no longer is a directory: a link or another file was
// put in its place after the listing.
bool NoLongerADirectory(const base::Error& error) {
  return error.IsErrno(ENOTDIR) || error.IsErrno(ELOOP);
}

}  // namespace

base::Result<api::ObservedState> Scan(std::string_view root,
                                      const std::vector<std::string>& names) {
  if (base::ContainsNul(root)) {
    return base::Fail(base::Errorf("repository root {} contains a NUL byte", base::Quote(root)));
  }
  api::ObservedState state;
  state.repositories.emplace();
  state.unmanaged.emplace();
  if (auto hostname = sys::Hostname()) state.hostname = std::move(*hostname);
  state.filesystem = FilesystemUsage(root);

  const std::unordered_set<std::string_view> desired(names.begin(), names.end());

  const auto unlisted = [&](const base::Error& error) -> base::Result<api::ObservedState> {
    if (error.IsErrno(ENOENT)) {
      state.repositories = MissingRepositories(names);
      return state;
    }
    return base::Fail(base::Wrapf(error, "read repository root {}", root));
  };
  // Every directory below is opened through this descriptor, never through a path again.
  auto directory = sys::OpenDirectory(std::string(root));
  if (!directory) return unlisted(directory.error());
  auto listing = sys::ReadDirectory(*directory);
  if (!listing) return unlisted(listing.error());

  // Held until the next scan: sized once rather than grown by doubling.
  state.repositories->reserve(names.size());
  std::unordered_set<std::string_view> seen;
  for (const sys::DirectoryEntry& entry : *listing) {
    if (entry.type != sys::FileType::kDirectory || entry.name == base::kTrashDirectory) continue;
    const auto wanted = desired.find(entry.name);
    const bool is_desired = wanted != desired.end();
    auto repository = sys::OpenDirectoryAt(*directory, entry.name);
    if (!repository) {
      if (NoLongerADirectory(repository.error()) || !is_desired) continue;
      // There, but it cannot be looked into (it vanished, or a descriptor limit was reached).
      seen.insert(*wanted);
      api::ObservedRepository unmeasured = Missing(entry.name);
      unmeasured.exists = true;
      state.repositories->push_back(std::move(unmeasured));
      continue;
    }
    std::string id = RepositoryId(*repository);
    if (is_desired) {
      seen.insert(*wanted);
      state.repositories->push_back(Inspect(*repository, entry.name, std::move(id)));
    } else if (!id.empty()) {
      state.unmanaged->push_back(Inspect(*repository, entry.name, std::move(id)));
    }
  }
  for (const std::string& name : names) {
    if (!seen.contains(name)) state.repositories->push_back(Missing(name));
  }

  SortRepositories(*state.repositories);
  SortRepositories(*state.unmanaged);
  state.unmanaged->shrink_to_fit();
  return state;
}

std::optional<TrashUsage> MeasureTrash(std::string_view root) {
  TrashUsage usage;
  if (base::ContainsNul(root)) return std::nullopt;
  auto root_fd = sys::OpenDirectory(std::string(root));
  if (!root_fd) {
    if (root_fd.error().IsErrno(ENOENT)) return usage;
    return std::nullopt;
  }
  auto trash = sys::OpenDirectoryAt(*root_fd, base::kTrashDirectory);
  if (!trash) {
    if (trash.error().IsErrno(ENOENT)) return usage;
    return std::nullopt;
  }
  auto listing = sys::ReadDirectory(*trash);
  if (!listing) return std::nullopt;
  for (const sys::DirectoryEntry& entry : *listing) {
    ++usage.entries;
    if (entry.type == sys::FileType::kDirectory) {
      if (auto directory = sys::OpenDirectoryAt(*trash, entry.name)) {
        TreeMeasure measure;
        sys::WalkTree(*directory, measure);
        usage.bytes += measure.total();
        continue;
      }
    }
    if (auto st = sys::LinkStatAt(*trash, entry.name)) {
      usage.bytes += WrappingMultiply(st->st_blocks, 512);
    }
  }
  return usage;
}

std::vector<api::ObservedRepository> MissingRepositories(const std::vector<std::string>& names) {
  std::vector<api::ObservedRepository> repositories;
  repositories.reserve(names.size());
  for (const std::string& name : names) repositories.push_back(Missing(name));
  SortRepositories(repositories);
  return repositories;
}

void SortRepositories(std::vector<api::ObservedRepository>& repositories) {
  // std::string compares its bytes as unsigned char: byte order.
  std::sort(repositories.begin(), repositories.end(),
            [](const api::ObservedRepository& a, const api::ObservedRepository& b) {
              return a.directory < b.directory;
            });
}

api::ObservedRepository Inspect(const sys::UniqueFd& directory, std::string_view name) {
  return Inspect(directory, name, RepositoryId(directory));
}

int64_t DiskUsage(const sys::FileMetadata& metadata) {
  return WrappingMultiply(metadata.blocks, 512);
}

std::string RepositoryId(const sys::UniqueFd& directory) {
  auto reader = sys::LineReader::OpenAt(directory, "config", kConfigLineBuffer);
  if (!reader) return "";
  bool in_repository = false;
  while (auto line = reader->Next()) {
    const std::string_view text = base::TrimUnicodeSpace(*line);
    if (text.starts_with('[')) {
      in_repository = text == "[repository]";
      continue;
    }
    if (!in_repository) continue;
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    if (base::TrimUnicodeSpace(text.substr(0, equals)) == "id") {
      return std::string(base::TrimUnicodeSpace(text.substr(equals + 1)));
    }
  }
  return "";
}

api::ObservedFilesystem FilesystemUsage(std::string_view path) {
  api::ObservedFilesystem filesystem;
  filesystem.path = std::string(path);
  if (auto stats = sys::StatFilesystem(filesystem.path)) {
    filesystem.total_bytes = WrappingMultiply(stats->block_size, stats->total_blocks);
    filesystem.free_bytes = WrappingMultiply(stats->block_size, stats->available_blocks);
  }
  return filesystem;
}

}  // namespace ulvane::observe
