#include "apply/authorized_keys.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "apply/repository_path.h"
#include "base/quote.h"

namespace ulvane::apply {

namespace {

// The characters that stand for themselves in a forced command run by the login shell, and in a
// comment.
bool IsPlainCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/';
}

// The repository path a key line names, when there is one and the login shell takes it as is.
std::optional<std::string> KeyLinePath(std::string_view repo_root, std::string_view directory) {
  auto path = ManagedRepositoryPath(repo_root, directory);
  if (!path || !std::all_of(path->begin(), path->end(), IsPlainCharacter)) return std::nullopt;
  return path;
}

void AppendSanitised(std::string& out, std::string_view text) {
  while (!text.empty()) {
    if (IsPlainCharacter(text[0])) {
      out.push_back(text[0]);
      text.remove_prefix(1);
      continue;
    }
    out.push_back('-');
    text.remove_prefix(static_cast<size_t>(base::DecodeUtf8(text).length));
  }
}

// Appends the key line for a repository whose path came from KeyLinePath; false, with
// nothing appended, when the key yields no line.
bool AppendKeyLine(std::string& out, std::string_view path, std::string_view directory,
                   std::optional<int64_t> quota_bytes, const api::KeyView& key) {
  const std::string_view public_key = base::TrimUnicodeSpace(key.public_key);
  if (public_key.empty() || public_key.find_first_of("\r\n\"") != std::string_view::npos) {
    return false;
  }
  // The end marker inside a line would end the block there when the file is next read: the
  // lines after it would count as outside text, kept and duplicated on every rewrite, and keys
  // among them could never be revoked.
  if (public_key.find(kEndMarker) != std::string_view::npos) return false;
  out.append("command=\"borg serve --restrict-to-repository ").append(path);
  if (key.access_mode == "append_only") out.append(" --append-only");
  if (quota_bytes.has_value() && *quota_bytes > 0) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, *quota_bytes).ptr;
    out.append(" --storage-quota ").append(digits, end);
  }
  out.append("\",restrict ").append(public_key).append(" ulvane-backup:");
  // Sanitising the parts one by one equals sanitising "directory/name": an ASCII "/" never
  // belongs to a multi-byte character.
  AppendSanitised(out, directory);
  out.push_back('/');
  AppendSanitised(out, key.name);
  return true;
}

struct Span {
  size_t begin = 0;
  size_t end = 0;
};

std::optional<Span> FindBlock(std::string_view text) {
  const size_t begin = text.find(kBeginMarker);
  if (begin == std::string_view::npos) return std::nullopt;
  const size_t end_marker = text.find(kEndMarker, begin);
  if (end_marker == std::string_view::npos) return std::nullopt;
  size_t end = end_marker + kEndMarker.size();
  if (end < text.size() && text[end] == '\n') ++end;
  return Span{begin, end};
}

// Renders the block into `sink` in order: sink.Reserve(n) first, with an upper bound of its size,
// then sink.Append(text) for the pieces, each line whole; Append returning false stops it.
template <class Sink>
void RenderBlockTo(const api::PackedState& desired, Sink& sink) {
  const auto repositories = desired.repositories();
  // Positions rather than views or paths: with tens of thousands of repositories, the rendering's
  // own memory stays a small part of the state's.
  std::vector<uint32_t> order;
  order.reserve(repositories.size());
  size_t size = kBeginMarker.size() + kEndMarker.size() + 2;
  for (uint32_t i = 0; i < repositories.size(); ++i) {
    const api::RepositoryView repository = repositories[i];
    if (repository.state != "active") continue;
    const auto path = KeyLinePath(desired.repo_root(), repository.directory);
    if (!path) continue;
    order.push_back(i);
    // An upper bound of the size, so that a large block is built without reallocation.
    for (const api::KeyView key : repository.keys) {
      size += 120 + path->size() + key.public_key.size() + repository.directory.size() +
              key.name.size();
    }
  }
  // std::string_view compares as unsigned bytes (char_traits<char>::compare is memcmp). Ties keep
  // the order received: the positions run in that order.
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const std::string_view x = repositories[a].directory;
    const std::string_view y = repositories[b].directory;
    return x < y || (x == y && a < b);
  });
  sink.Reserve(size);

  std::string line;
  line.append(kBeginMarker).push_back('\n');
  if (!sink.Append(line)) return;
  std::vector<uint32_t> keys;
  for (const uint32_t index : order) {
    const api::RepositoryView repository = repositories[index];
    const auto path = KeyLinePath(desired.repo_root(), repository.directory);
    keys.clear();
    for (uint32_t k = 0; k < repository.keys.size(); ++k) keys.push_back(k);
    std::sort(keys.begin(), keys.end(), [&](uint32_t a, uint32_t b) {
      const std::string_view x = repository.keys[a].name;
      const std::string_view y = repository.keys[b].name;
      return x < y || (x == y && a < b);
    });
    for (const uint32_t k : keys) {
      line.clear();
      if (!AppendKeyLine(line, *path, repository.directory, repository.quota_bytes,
                         repository.keys[k])) {
        continue;
      }
      line.push_back('\n');
      if (!sink.Append(line)) return;
    }
  }
  line.clear();
  line.append(kEndMarker).push_back('\n');
  (void)sink.Append(line);
}

}  // namespace

std::string RenderBlock(const api::PackedState& desired) {
  struct {
    std::string out;
    void Reserve(size_t size) { out.reserve(size); }
    bool Append(std::string_view text) {
      out.append(text);
      return true;
    }
  } sink;
  RenderBlockTo(desired, sink);
  return std::move(sink.out);
}

void RenderBlockLines(const api::PackedState& desired,
                      const std::function<bool(std::string_view line)>& append) {
  struct {
    const std::function<bool(std::string_view)>& append;
    void Reserve(size_t) {}
    bool Append(std::string_view line) { return append(line); }
  } sink{append};
  RenderBlockTo(desired, sink);
}

bool BlockMatches(const api::PackedState& desired, std::string_view block) {
  struct {
    std::string_view rest;
    bool same = true;
    void Reserve(size_t) {}
    bool Append(std::string_view text) {
      same = rest.starts_with(text);
      if (same) rest.remove_prefix(text.size());
      return same;
    }
  } sink{block};
  RenderBlockTo(desired, sink);
  return sink.same && sink.rest.empty();
}

bool TextHoldsBlock(const api::PackedState& desired,
                    const std::function<std::string_view()>& next) {
  // The first begin marker, which may straddle two pieces: the window keeps the bytes that could
  // start one.
  std::string window;
  for (;;) {
    const std::string_view piece = next();
    if (piece.empty()) return false;
    window.append(piece);
    if (const size_t at = window.find(kBeginMarker); at != std::string::npos) {
      window.erase(0, at);
      break;
    }
    window.erase(0, window.size() - std::min(window.size(), kBeginMarker.size() - 1));
  }
  // From there the text must read exactly as the rendering. The rendering holds the end marker
  // only on its last line (a key line never does), so equal bytes up to its end mean that the
  // block found ends there too.
  struct {
    const std::function<std::string_view()>& next;
    std::string_view rest;
    bool same = true;
    void Reserve(size_t) {}
    bool Append(std::string_view text) {
      while (same && !text.empty()) {
        if (rest.empty()) rest = next();
        if (rest.empty()) {
          same = false;
          break;
        }
        const size_t n = std::min(text.size(), rest.size());
        same = text.substr(0, n) == rest.substr(0, n);
        text.remove_prefix(n);
        rest.remove_prefix(n);
      }
      return same;
    }
  } sink{next, window};
  RenderBlockTo(desired, sink);
  return sink.same;
}

std::string KeyLine(std::string_view repo_root, const api::DesiredRepository& repository,
                    const api::DesiredKey& key) {
  const auto path = KeyLinePath(repo_root, repository.directory);
  if (!path) return "";
  std::string line;
  AppendKeyLine(line, *path, repository.directory, repository.quota_bytes,
                {key.name, key.access_mode, key.public_key});
  return line;
}

std::optional<ParsedKeyLine> ParseKeyLine(std::string_view line) {
  constexpr std::string_view kCommand = "command=\"borg serve --restrict-to-repository ";
  constexpr std::string_view kAppendOnly = " --append-only";
  constexpr std::string_view kQuota = " --storage-quota ";
  constexpr std::string_view kRestrict = "\",restrict ";
  constexpr std::string_view kCommentPrefix = "ulvane-backup:";
  if (!line.starts_with(kCommand)) return std::nullopt;
  std::string_view rest = line.substr(kCommand.size());
  ParsedKeyLine parsed;
  const size_t path_end = std::min(rest.find(' '), rest.find('"'));
  if (path_end == 0 || path_end == std::string_view::npos) return std::nullopt;
  parsed.path = rest.substr(0, path_end);
  if (!std::all_of(parsed.path.begin(), parsed.path.end(), IsPlainCharacter)) return std::nullopt;
  rest.remove_prefix(path_end);
  if (rest.starts_with(kAppendOnly)) {
    parsed.append_only = true;
    rest.remove_prefix(kAppendOnly.size());
  }
  if (rest.starts_with(kQuota)) {
    rest.remove_prefix(kQuota.size());
    // from_chars would take a sign, which KeyLine never writes.
    if (rest.empty() || rest[0] < '0' || rest[0] > '9') return std::nullopt;
    int64_t quota = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), quota);
    if (error != std::errc()) return std::nullopt;
    parsed.quota_bytes = quota;
    rest.remove_prefix(static_cast<size_t>(end - rest.data()));
  }
  if (!rest.starts_with(kRestrict)) return std::nullopt;
  rest.remove_prefix(kRestrict.size());
  // The comment holds no space, so the last one ends the key text, which may hold spaces itself.
  const size_t comment_at = rest.rfind(' ');
  if (comment_at == 0 || comment_at == std::string_view::npos) return std::nullopt;
  parsed.public_key = rest.substr(0, comment_at);
  if (parsed.public_key.find_first_of("\r\n\"") != std::string_view::npos) return std::nullopt;
  std::string_view comment = rest.substr(comment_at + 1);
  if (!comment.starts_with(kCommentPrefix)) return std::nullopt;
  comment.remove_prefix(kCommentPrefix.size());
  if (!std::all_of(comment.begin(), comment.end(), IsPlainCharacter)) return std::nullopt;
  parsed.comment = comment;
  return parsed;
}

std::string SanitiseComment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendSanitised(out, text);
  return out;
}

ExtractedBlock ExtractBlock(std::string_view text) {
  const auto span = FindBlock(text);
  if (!span) return {};
  return {text.substr(span->begin, span->end - span->begin), true};
}

SplitText Split(std::string_view text) {
  const auto span = FindBlock(text);
  if (!span) return {};
  return {text.substr(0, span->begin), text.substr(span->end), true};
}

BlockPlace PlaceBlock(std::string_view existing) {
  if (const auto span = FindBlock(existing)) {
    return {existing.substr(0, span->begin), {}, existing.substr(span->end)};
  }
  if (existing.empty()) return {};
  return {existing, existing.back() != '\n' ? "\n" : "", {}};
}

std::string Merge(std::string_view existing, std::string_view block) {
  const BlockPlace place = PlaceBlock(existing);
  std::string out;
  out.reserve(place.before.size() + place.separator.size() + block.size() + place.after.size());
  out.append(place.before).append(place.separator).append(block).append(place.after);
  return out;
}

}  // namespace ulvane::apply
