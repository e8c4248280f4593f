#include "observe/scan.h"

#include <errno.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/path.h"
#include "base/quote.h"
#include "base/time.h"
#include "sys/fs_info.h"
#include "sys/line_reader.h"

namespace ulvane::observe {

namespace {

// Borg's "config" is read through a buffer of this size, newline included.
constexpr size_t kConfigLineBuffer = 64 * 1024;

// The zero time, 0001-01-01T00:00:00Z: no modification time seen yet.
constexpr base::Timestamp kZeroTime{.seconds = -62135596800, .nanos = 0};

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
                                  static_cast<uint64_t>(diskUsage(metadata)));
    if (metadata.modified > latest_) latest_ = metadata.modified;
  }
  // Unreadable entries and directories are skipped; the walk has already gone on.

  bool measured() const { return measured_; }
  int64_t total() const { return total_; }
  const base::Timestamp& latest() const { return latest_; }

 private:
  bool measured_ = false;
  int64_t total_ = 0;
  base::Timestamp latest_ = kZeroTime;
};

api::ObservedRepository Missing(const std::string& name) {
  api::ObservedRepository repository;
  repository.Directory = name;
  return repository;
}

}  // namespace

base::Result<api::ObservedState> Scan(std::string_view root,
                                      const std::vector<std::string>& names) {
  api::ObservedState state;
  state.Repositories.emplace();
  state.Unmanaged.emplace();
  if (auto hostname = sys::Hostname()) state.Hostname = std::move(*hostname);
  state.Filesystem = filesystemUsage(root);

  const std::unordered_set<std::string_view> desired(names.begin(), names.end());

  auto listing = sys::ReadDirectory(std::string(root));
  if (!listing) {
    if (listing.error().IsErrno(ENOENT)) {
      state.Repositories = missingRepositories(names);
      return state;
    }
    return base::Fail(base::Wrapf(listing.error(), "read repository root {}", root));
  }

  std::unordered_set<std::string_view> seen;
  for (const sys::DirectoryEntry& entry : *listing) {
    if (entry.type != sys::FileType::kDirectory) continue;
    const std::string path = joinPath(root, entry.name);
    if (auto it = desired.find(entry.name); it != desired.end()) {
      seen.insert(*it);
      state.Repositories->push_back(inspect(path, entry.name, true));
    } else if (!repositoryID(path).empty()) {
      state.Unmanaged->push_back(inspect(path, entry.name, true));
    }
  }
  for (const std::string& name : names) {
    if (!seen.contains(name)) state.Repositories->push_back(Missing(name));
  }

  sortRepositories(*state.Repositories);
  sortRepositories(*state.Unmanaged);
  return state;
}

std::vector<api::ObservedRepository> missingRepositories(const std::vector<std::string>& names) {
  std::vector<api::ObservedRepository> repositories;
  repositories.reserve(names.size());
  for (const std::string& name : names) repositories.push_back(Missing(name));
  sortRepositories(repositories);
  return repositories;
}

void sortRepositories(std::vector<api::ObservedRepository>& repositories) {
  // std::string compares its bytes as unsigned char: byte order.
  std::sort(repositories.begin(), repositories.end(),
            [](const api::ObservedRepository& a, const api::ObservedRepository& b) {
              return a.Directory < b.Directory;
            });
}

api::ObservedRepository inspect(const std::string& path, std::string_view name, bool exists) {
  api::ObservedRepository repository;
  repository.Directory = std::string(name);
  repository.Exists = exists;
  repository.BorgRepoID = repositoryID(path);

  TreeMeasure measure;
  sys::WalkTree(path, measure);
  if (measure.measured()) repository.SizeBytes = measure.total();
  if (measure.latest() != kZeroTime) repository.LastActivityAt = measure.latest();
  return repository;
}

int64_t diskUsage(const sys::FileMetadata& metadata) {
  return WrappingMultiply(metadata.blocks, 512);
}

std::string repositoryID(const std::string& directory) {
  auto reader = sys::LineReader::Open(directory + "/config", kConfigLineBuffer);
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

api::ObservedFilesystem filesystemUsage(std::string_view path) {
  api::ObservedFilesystem filesystem;
  filesystem.Path = std::string(path);
  if (auto stats = sys::StatFilesystem(filesystem.Path)) {
    filesystem.TotalBytes = WrappingMultiply(stats->block_size, stats->total_blocks);
    filesystem.FreeBytes = WrappingMultiply(stats->block_size, stats->available_blocks);
  }
  return filesystem;
}

std::string joinPath(std::string_view root, std::string_view name) {
  std::string joined;
  joined.reserve(root.size() + 1 + name.size());
  joined.append(root).append("/").append(name);
  return base::CleanPath(joined);
}

}  // namespace ulvane::observe
