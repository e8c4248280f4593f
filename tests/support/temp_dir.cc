/*
 * Test helpers for files. TempDir makes a unique directory with mkdtemp and removes the whole tree
 * on destruction. The free functions write, read and list files, and they report trouble through
 * gtest assertions rather than return values.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ulvane::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/ulvane-test.XXXXXX";
  // mkdtemp replaces the XXXXXX in tmpl in place, which is why path_ is taken from tmpl
  // afterwards. On failure the test is marked failed, but the object is still built.
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only or immutable-free but mode-000 directories; open them up first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Only real directories get opened up, not symlinks to them, so that remove_all can descend
    // and unlink their contents. Errors go to ec, so the destructor never throws.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  // An ASSERT in a void function returns from WriteFile only, not from the calling test.
  ASSERT_TRUE(f.good()) << "cannot open " << path;
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(f.good()) << "cannot write " << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A failed open is only an expectation failure; the function then returns whatever could be
  // read, which is empty.
  EXPECT_TRUE(f.good()) << "cannot open " << path;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> Names(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename());
  }
  // The names are sorted so that tests can compare them with a literal vector, whatever order the
  // directory yields.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ulvane::testing
