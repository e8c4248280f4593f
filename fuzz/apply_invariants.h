// The invariant both fuzzers check on every desired state they build: the applier acts only on
// the paths the state's text names. Every directory it would create, every path it would destroy
// and every repository path in a rendered key line is the text joined and cleaned, holds no NUL
// byte (the kernel would read it only up to the NUL, another path) and lies below the root;
// text with a NUL yields no action at all.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "api/types.h"
#include "apply/applier.h"
#include "apply/authorized_keys.h"
#include "apply/repository_path.h"
#include "base/path.h"
#include "fuzz_check.h"

namespace ulvane::fuzz {

// The text joined and cleaned, worked out apart from the applier's own joining.
inline std::string Joined(std::string_view root, std::string_view name) {
  if (root.empty()) return base::CleanPath(name);
  return base::CleanPath(std::string(root) + "/" + std::string(name));
}

// Whether the clean `path` lies strictly below the clean `root`.
inline bool StrictlyBelow(const std::string& root, const std::string& path) {
  if (root == ".") {
    return !path.starts_with('/') && path != "." && path != ".." && !path.starts_with("../");
  }
  const std::string prefix = root == "/" ? root : root + "/";
  return path.size() > prefix.size() && path.starts_with(prefix);
}

inline void CheckAppliedPaths(const api::DesiredState& desired) {
  const std::string& root = desired.repo_root;
  const bool root_nul = base::ContainsNul(root);
  Check(apply::CheckStatePaths(desired).has_value() ==
            (!root_nul && !base::ContainsNul(desired.authorized_keys_path)),
        "a state is refused exactly when its root or authorized_keys path holds a NUL");
  const std::string clean_root = base::CleanPath(root);

  std::set<std::string> active_paths;
  for (const auto& repository : desired.repositories) {
    const auto path = apply::ManagedRepositoryPath(root, repository.directory);
    if (!path) continue;
    Check(!root_nul && !base::ContainsNul(repository.directory),
          "a root or directory with a NUL yields no directory");
    Check(!base::ContainsNul(*path), "a directory to create holds no NUL");
    Check(*path == Joined(root, repository.directory),
          "a directory to create is its text joined and cleaned");
    Check(StrictlyBelow(clean_root, *path), "a directory to create lies below the root");
    if (repository.state == "active") active_paths.insert(*path);
  }

  for (const auto& name : desired.destroy) {
    const auto path = apply::DestroyPath(root, name);
    if (!path) continue;
    Check(!root_nul && !base::ContainsNul(name), "a root or name with a NUL destroys nothing");
    Check(!base::ContainsNul(*path), "a path to destroy holds no NUL");
    Check(clean_root != ".", "nothing is destroyed without a repository root");
    Check(*path == Joined(root, name), "a path to destroy is its text joined and cleaned");
    Check(*path == (clean_root == "/" ? "/" : clean_root + "/") + name,
          "a path to destroy is the named entry of the root itself");
  }

  constexpr std::string_view kCommand = "command=\"borg serve --restrict-to-repository ";
  const std::string block = apply::RenderBlock(desired);
  std::string_view rest = block;
  for (size_t at = rest.find(kCommand); at != std::string_view::npos; at = rest.find(kCommand)) {
    rest.remove_prefix(at + kCommand.size());
    const std::string path(rest.substr(0, rest.find_first_of(" \"")));
    Check(!base::ContainsNul(path), "a key line's repository path holds no NUL");
    Check(active_paths.contains(path),
          "a key line names the joined and cleaned path of an active repository");
  }
}

}  // namespace ulvane::fuzz
