#include "apply/repository_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/types.h"
#include "apply/authorized_keys.h"
#include "base/quote.h"

namespace ulvane::apply {
namespace {

// The marker lines as an operator sees them in the file, em dash included.
const std::string kBegin = "# BEGIN ulvane-backup-agent — managed block, do not edit\n";
const std::string kEnd = "# END ulvane-backup-agent\n";

const std::string kKeyA = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKeyA";

// The joining itself; the cleaning is base::CleanPath's, tested by its own table.
TEST(RepositoryPathTest, JoinsBelowTheRoot) {
  struct Case {
    std::string root, directory, want;
  } cases[] = {
      {"", "", ""},  // not "." as cleaning "" would give
      {"", "web-01", "web-01"},
      {"", "./a//", "a"},
      {"", "/etc", "/etc"},  // no root to hold it: IsBelowRepoRoot refuses it
      {"/srv/borg", "web-01", "/srv/borg/web-01"},
      {"/srv/borg/", "web-01", "/srv/borg/web-01"},
      {"/srv//borg/", "", "/srv/borg"},
      // An absolute directory goes below the root, never in its place.
      {"/srv/borg", "/abs", "/srv/borg/abs"},
      {"/srv/borg", "//abs/", "/srv/borg/abs"},
      {"/", "srv", "/srv"},
      {".", "x", "x"},
      {"../borg", "x", "../borg/x"},
      // Cleaned after joining, so ".." in the directory can climb out of the root.
      {"/srv/borg", "../x", "/srv/x"},
      {"/srv/borg", "a/../../..", "/"},
      {"borg", "../..", ".."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RepositoryPath(c.root, c.directory), c.want)
        << base::Quote(c.root) << " " << base::Quote(c.directory);
  }
}

TEST(IsBelowRepoRootTest, Table) {
  struct Case {
    std::string root, directory;
    bool below;
  } cases[] = {
      {"/srv/borg", "web-01", true},
      {"/srv/borg", "a/b", true},
      {"/srv/borg", "a/../b", true},
      {"/srv/borg/", "x", true},
      {"/srv/borg", "", false},
      {"/srv/borg", ".", false},
      {"/srv/borg", "a/..", false},
      {"/srv/borg", "../x", false},
      {"/srv/borg", "a/../../x", false},
      {"/srv/borg", "../borg2", false},
      {"/srv/borg", "../borg/x", true},
      {"/", "srv", true},
      {"/", "..", false},
      {"/", "", false},
      {"", "web-01", true},
      {"", "a/b", true},
      {"", "", false},
      {"", ".", false},
      {"", "..", false},
      {"", "../x", false},
      {"", "/etc", false},
      {".", "x", true},
      {".", "../x", false},
      {"..", "x", true},
      {"..", "..", false},
      {"..", "../y", false},
      {"../a", "b", true},
      {"srv", "../x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsBelowRepoRoot(c.root, RepositoryPath(c.root, c.directory)), c.below)
        << base::Quote(c.root) << " " << base::Quote(c.directory);
  }
}

// A repository inside the trash folder would let the server hand a key to a destroyed
// repository before its purge, and delete what the grace period keeps.
TEST(ManagedRepositoryPathTest, NothingInsideTheTrash) {
  struct Case {
    std::string root, directory;
    std::optional<std::string> path;
  } cases[] = {
      {"/srv/borg", "web-01", "/srv/borg/web-01"},
      {"/srv/borg", ".ulvane-trash", std::nullopt},
      {"/srv/borg", ".ulvane-trash/web-01.20261216T051251Z", std::nullopt},
      {"/srv/borg", "x/../.ulvane-trash/web-01.20261216T051251Z", std::nullopt},
      {"/srv/borg/", ".//.ulvane-trash//y", std::nullopt},
      {"/", ".ulvane-trash/y", std::nullopt},
      {"", ".ulvane-trash/y", std::nullopt},
      {"..", ".ulvane-trash/y", std::nullopt},
      {"/srv/borg", "a/.ulvane-trash", "/srv/borg/a/.ulvane-trash"},
      {"/srv/borg", ".ulvane-trash-old", "/srv/borg/.ulvane-trash-old"},
      {"/srv/borg/.ulvane-trash", "x", "/srv/borg/.ulvane-trash/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ManagedRepositoryPath(c.root, c.directory), c.path)
        << base::Quote(c.root) << " " << base::Quote(c.directory);
  }

  api::DesiredState desired;
  desired.repo_root = "/srv/borg";
  api::DesiredRepository trashed;
  trashed.directory = ".ulvane-trash/web-01.20261216T051251Z";
  trashed.state = "active";
  api::DesiredKey key;
  key.name = "attacker";
  key.access_mode = "normal";
  key.public_key = kKeyA;
  trashed.keys.push_back(key);
  desired.repositories.push_back(trashed);
  EXPECT_EQ(RenderBlock(desired), kBegin + kEnd);
}

}  // namespace
}  // namespace ulvane::apply
