// Feeds arbitrary authorized_keys texts, and desired states, to the managed block's reader and
// merge, in memory and through the applier on a real file.
// Input: a desired state and a file text, as state_input.h describes.
//
// Invariants: merging settles at once, or after one more merge when the text holds a begin marker
// with no end marker after it (the lone marker's span is then taken in); either way the text
// outside the block is kept byte for byte and the block appears once, where the first begin
// marker of the text was or else at the end. Reading the block back gives the key lines the state
// asks for, worked out here: active repositories by directory, keys by name, usable key texts
// only, each line read back (ParseKeyLine) into its path, access, quota, key and comment. Any line
// the reader takes is the writer's form of what it read (up to leading zeros of the quota). On a
// real file the applier writes exactly the merged text, reports drift only for a block that was
// there and differed, grants every line of a block that was not there, leaves an equal file
// alone (same inode) and no other file behind.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/types.h"
#include "apply/applier.h"
#include "apply/authorized_keys.h"
#include "apply/repository_path.h"
#include "fuzz_check.h"
#include "state_input.h"
#include "text_model.h"
#include "work_directory.h"

namespace {

using namespace ulvane;
using apply::kBeginMarker;
using apply::kEndMarker;

bool Plain(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '/';
  });
}

// A key line's content, as the writer puts it and the reader gives it back.
struct Entry {
  std::string path;
  bool append_only = false;
  std::optional<int64_t> quota;
  std::string key;
  std::string comment;
  friend bool operator==(const Entry&, const Entry&) = default;
};

Entry FromParsed(const apply::ParsedKeyLine& p) {
  return {std::string(p.path), p.append_only, p.quota_bytes, std::string(p.public_key),
          std::string(p.comment)};
}

// The writer's form of a key line.
std::string Render(const Entry& e) {
  std::string line = "command=\"borg serve --restrict-to-repository " + e.path;
  if (e.append_only) line += " --append-only";
  if (e.quota) line += " --storage-quota " + std::to_string(*e.quota);
  return line + "\",restrict " + e.key + " ulvane-backup:" + e.comment;
}

// The key lines the state asks for, in block order.
std::vector<Entry> ExpectedEntries(const api::DesiredState& desired) {
  std::vector<const api::DesiredRepository*> repositories;
  for (const auto& r : desired.repositories) repositories.push_back(&r);
  // A stable sort: the pointers run in the order received.
  std::sort(repositories.begin(), repositories.end(), [](const auto* a, const auto* b) {
    return std::pair(std::string_view(a->directory), a) <
           std::pair(std::string_view(b->directory), b);
  });
  std::vector<Entry> entries;
  for (const auto* repository : repositories) {
    if (repository->state != "active") continue;
    const auto path = apply::ManagedRepositoryPath(desired.repo_root, repository->directory);
    if (!path || !Plain(*path)) continue;
    std::vector<const api::DesiredKey*> keys;
    for (const auto& k : repository->keys) keys.push_back(&k);
    std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) {
      return std::pair(std::string_view(a->name), a) < std::pair(std::string_view(b->name), b);
    });
    for (const auto* key : keys) {
      const std::string_view text = fuzz::TrimSpaces(key->public_key);
      if (text.empty() || text.find_first_of("\r\n\"") != std::string_view::npos ||
          text.find(kEndMarker) != std::string_view::npos) {
        continue;
      }
      std::optional<int64_t> quota;
      if (repository->quota_bytes && *repository->quota_bytes > 0) quota = repository->quota_bytes;
      entries.push_back({*path, key->access_mode == "append_only", quota, std::string(text),
                         apply::SanitiseComment(repository->directory) + "/" +
                             apply::SanitiseComment(key->name)});
    }
  }
  return entries;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t lf = std::min(text.find('\n'), text.size());
    lines.push_back(text.substr(0, lf));
    text.remove_prefix(std::min(lf + 1, text.size()));
  }
  return lines;
}

void CheckReader(std::string_view text) {
  for (std::string_view line : Lines(text)) {
    const auto parsed = apply::ParseKeyLine(line);
    if (!parsed) continue;
    Check(!parsed->path.empty() && Plain(parsed->path) && Plain(parsed->comment),
          "a line read back has a plain path and comment");
    Check(parsed->public_key.find_first_of("\r\n\"") == std::string_view::npos,
          "a key read back holds no CR, LF or quote");
    Check(Render(FromParsed(*parsed)) == line ||
              line.find(" --storage-quota 0") != std::string_view::npos,
          "a line the reader takes is the writer's form of what it read");
  }
}

void CheckReadBack(std::string_view merged, const std::string& block,
                   const std::vector<Entry>& expected) {
  const auto found = apply::ExtractBlock(merged);
  Check(found.found && found.block == block, "the merged block is found and is the rendering");
  const auto lines = Lines(found.block);
  Check(lines.size() == expected.size() + 2 && lines.front() == kBeginMarker &&
            lines.back() == kEndMarker,
        "the block is the markers around one line per expected key");
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto parsed = apply::ParseKeyLine(lines[i + 1]);
    Check(parsed.has_value() && FromParsed(*parsed) == expected[i],
          "each key line reads back as the state's key");
  }
}

// What the text becomes after merging `block` once and twice.
struct Merged {
  std::string once, twice;
};

Merged CheckMerge(const std::string& text, const std::string& block) {
  const std::string once = apply::Merge(text, block);
  const std::string twice = apply::Merge(once, block);
  Check(apply::Merge(twice, block) == twice, "a second merge settles the text");
  const auto parts = apply::Split(text);
  const size_t begin = text.find(kBeginMarker);
  if (parts.found) {
    Check(once == std::string(parts.before) + block + std::string(parts.after) && twice == once,
          "a block found is replaced in place, once and for all");
  } else if (begin != std::string::npos) {
    // A lone begin marker pairs with the appended block's end marker at the next reading.
    Check(twice == text.substr(0, begin) + block, "a lone begin marker's span is taken in");
  } else {
    const bool needs_lf = !text.empty() && text.back() != '\n';
    Check(once == text + (needs_lf ? "\n" : "") + block && twice == once,
          "without a marker the block is appended once");
  }
  return {once, twice};
}

// The fuzzer's work directory (see MakeWorkDirectory). The repository root lies below a regular
// file, so that no repository directory can be made.
struct Workspace {
  std::string path, keys, root;

  Workspace() {
    path = MakeWorkDirectory("authorized-keys-fuzz");
    keys = path + "/authorized_keys";
    root = path + "/blocked/srv";
    Write(path + "/blocked", "");
  }
  ~Workspace() {
    ::unlink(keys.c_str());
    ::unlink((path + "/blocked").c_str());
    ::rmdir(path.c_str());
  }

  static void Write(const std::string& file, std::string_view content) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Check(fd >= 0, "a file opens for writing");
    for (size_t done = 0; done < content.size();) {
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      Check(n > 0, "a file is written");
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }

  std::string Read() const {
    const int fd = ::open(keys.c_str(), O_RDONLY | O_CLOEXEC);
    Check(fd >= 0, "authorized_keys opens");
    std::string content;
    char buffer[8192];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
      Check(n > 0, "authorized_keys reads");
      content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
  }

  ino_t Inode() const {
    struct stat st {};
    Check(::stat(keys.c_str(), &st) == 0, "authorized_keys is there");
    return st.st_ino;
  }

  std::set<std::string> Entries() const {
    std::set<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    Check(dir != nullptr, "the work directory lists");
    while (const dirent* e = ::readdir(dir)) names.insert(e->d_name);
    ::closedir(dir);
    return names;
  }
};

Workspace* workspace = nullptr;

apply::ApplyResult ApplyOnce(const api::DesiredState& desired) {
  const apply::Applier applier;
  apply::ApplyResult partial;
  auto result = applier.Apply(desired, apply::ApplyMode::kReconcile, &partial);
  return result ? *result : partial;
}

void CheckFile(api::DesiredState desired, const std::string& text) {
  desired.repo_root = workspace->root;
  desired.authorized_keys_path = workspace->keys;
  desired.destroy.clear();
  const std::string block = apply::RenderBlock(desired);
  const Merged merged = CheckMerge(text, block);
  const auto found = apply::ExtractBlock(text);

  Workspace::Write(workspace->keys, text);
  const apply::ApplyResult first = ApplyOnce(desired);
  Check(workspace->Read() == merged.once, "the applier writes the merged text");
  Check(first.drift == (found.found && found.block != block), "drift is a block that differed");
  if (!found.found) {
    const size_t lines = Lines(block).size() - 2;
    Check(first.key_changes.size() == lines &&
              std::all_of(first.key_changes.begin(), first.key_changes.end(),
                          [](const apply::KeyChange& c) {
                            return c.kind == apply::KeyChangeKind::kGranted;
                          }),
          "a new block grants each of its lines");
  } else if (found.block == block) {
    Check(first.key_changes.empty(), "an equal block changes no key");
  }

  const apply::ApplyResult second = ApplyOnce(desired);
  Check(workspace->Read() == merged.twice, "the applier settles the file like Merge");
  const ino_t inode = workspace->Inode();
  const apply::ApplyResult third = ApplyOnce(desired);
  Check(workspace->Inode() == inode && workspace->Read() == merged.twice,
        "a settled file is left alone");
  Check(!third.drift && third.key_changes.empty(), "a settled file reports nothing");
  Check(second.drift == (merged.twice != merged.once), "only the lone marker's span is drift");
  Check(workspace->Entries() == std::set<std::string>{".", "..", "authorized_keys", "blocked"},
        "no other file is left behind");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  workspace = new Workspace;
  std::atexit([] { delete workspace; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [desired, text] =
      fuzz::ReadStateInput(std::string_view(reinterpret_cast<const char*>(data), size));

  const std::string block = apply::RenderBlock(desired);
  const Merged merged = CheckMerge(text, block);
  CheckReadBack(merged.twice, block, ExpectedEntries(desired));
  CheckReader(text);
  CheckReader(block);

  CheckFile(desired, text);
  return 0;
}
