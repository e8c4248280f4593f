#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

namespace ulvane::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `content` to `path` (created or truncated), failing the current test on error.
void WriteFile(const std::string& path, const std::string& content);
// Reads the whole file, failing the current test on error.
std::string ReadFile(const std::string& path);

// The names in a directory, sorted.
std::vector<std::string> Names(const std::string& directory);

// Sets the process umask for one scope.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(saved_); }
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t saved_;
};

}  // namespace ulvane::testing
