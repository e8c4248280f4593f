#include "sys/atomic_file.h"

#include <cerrno>
#include <cstdint>
#include <random>

#include "base/path.h"
#include "sys/files.h"
#include "sys/unique_fd.h"

namespace ulvane::sys {

namespace {

constexpr int kMaxCreateAttempts = 10000;
// Pieces are gathered into writes of this size.
constexpr size_t kWriteBuffer = size_t{64} << 10;

uint32_t RandomSuffix() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<uint32_t>(generator());
}

}  // namespace

std::string TargetDirectory(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return base::CleanPath(path.substr(0, slash + 1));
}

std::string TargetBaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

base::Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                             FileOwner owner) {
  return WriteFileAtomic(path, {data}, mode, owner);
}

base::Status WriteFileAtomic(const std::string& path,
                             std::initializer_list<std::string_view> pieces, mode_t mode,
                             FileOwner owner) {
  return WriteFileAtomic(
      path,
      [&](const PieceWriter& write) -> base::Status {
        for (const std::string_view piece : pieces) {
          if (auto st = write(piece); !st) return st;
        }
        return {};
      },
      mode, owner);
}

base::Status WriteFileAtomic(const std::string& path,
                             const std::function<base::Status(const PieceWriter&)>& produce,
                             mode_t mode, FileOwner owner) {
  const std::string directory = TargetDirectory(path);
  const std::string prefix =
      (directory == "/" ? directory : directory + "/") + TargetBaseName(path) + ".ulvane-backup.";

  std::string temp_path;
  UniqueFd fd;
  for (int attempt = 0; attempt < kMaxCreateAttempts; ++attempt) {
    temp_path = prefix + std::to_string(RandomSuffix());
    auto created = CreateExclusive(temp_path, 0600);
    if (created) {
      fd = std::move(*created);
      break;
    }
    if (!created.error().IsErrno(EEXIST) || attempt + 1 == kMaxCreateAttempts) {
      return base::Fail(base::Wrapf(created.error(), "create temp file in {}", directory));
    }
  }

  // From here on every way out closes the file and removes the temporary name. The descriptor is
  // closed once only (UniqueFd), since a second close could hit a descriptor reused meanwhile;
  // the name is not removed after a successful rename, when it is no longer ours.
  bool renamed = false;
  struct Cleanup {
    UniqueFd& fd;
    const std::string& temp_path;
    const bool& renamed;
    ~Cleanup() {
      fd.reset();
      if (!renamed) (void)Unlink(temp_path);
    }
  } cleanup{fd, temp_path, renamed};

  if (owner == FileOwner::kKeepOwner) {
    // Looked up once the temporary file exists, so that a missing directory is reported as for
    // any other writer.
    auto from = LinkStat(path);
    if (!from && from.error().IsErrno(ENOENT)) {
      from = Stat(directory);
      if (!from) return base::Fail(base::Wrapf(from.error(), "stat {}", directory));
    } else if (!from) {
      return base::Fail(base::Wrapf(from.error(), "stat {}", path));
    }
    if (auto st = ChangeOwner(fd.get(), from->st_uid, from->st_gid); !st) {
      return base::Fail(base::Wrapf(st.error(), "chown temp file"));
    }
  }
  if (auto st = ChangeMode(fd.get(), mode); !st) {
    return base::Fail(base::Wrapf(st.error(), "chmod temp file"));
  }
  {
    std::string buffer;
    buffer.reserve(kWriteBuffer);
    const auto flush = [&]() -> base::Status {
      auto st = WriteAll(fd.get(), buffer);
      buffer.clear();
      if (!st) return base::Fail(base::Wrapf(st.error(), "write temp file"));
      return {};
    };
    const PieceWriter write = [&](std::string_view piece) -> base::Status {
      // A piece as large as the buffer goes out on its own, without a copy.
      if (buffer.size() + piece.size() > kWriteBuffer) {
        if (auto st = flush(); !st) return st;
        if (piece.size() >= kWriteBuffer) {
          if (auto st = WriteAll(fd.get(), piece); !st) {
            return base::Fail(base::Wrapf(st.error(), "write temp file"));
          }
          return {};
        }
      }
      buffer.append(piece);
      return {};
    };
    if (auto st = produce(write); !st) return st;
    if (auto st = flush(); !st) return st;
  }
  if (auto st = SyncFile(fd.get()); !st) {
    return base::Fail(base::Wrapf(st.error(), "sync temp file"));
  }
  if (auto st = Close(fd); !st) {
    return base::Fail(base::Wrapf(st.error(), "close temp file"));
  }
  if (auto st = Rename(temp_path, path); !st) {
    return base::Fail(base::Wrapf(st.error(), "rename {} to {}", temp_path, path));
  }
  renamed = true;
  // The rename is done and visible; only its durability is at stake, so failures are ignored.
  (void)SyncDirectory(directory);
  return {};
}

}  // namespace ulvane::sys
