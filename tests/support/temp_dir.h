#pragma once

#include <string>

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

}  // namespace ulvane::testing
