// Feeds arbitrary bytes, as a repository's "config" file, to the reader of Borg's repository ID.
// Input: the file's bytes, except that a NUL byte followed by a byte n > 0 stands for the byte
// before it repeated 256 * n times more (lines around the 64 KiB buffer are reachable from a small
// input); a NUL followed by a NUL is one NUL byte. The file is at most 256 KiB.
//
// Invariants: the ID is exactly what a model written here finds: lines split at LF with a CR before
// it dropped, each line trimmed of Unicode white space; a line starting with "[" opens a section,
// "[repository]" exactly the one that counts; in it the first line with "=" whose trimmed left
// side is "id" gives its trimmed right side; a line over 64 KiB with its LF (an unterminated
// last one of 64 KiB) ends the reading with no ID. Whatever follows the ID's line cannot change
// the ID, and the ID holds no LF and no white space at either end.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "observe/scan.h"
#include "sys/walk.h"
#include "text_model.h"
#include "work_directory.h"

namespace {

using namespace ulvane;

constexpr size_t kLineBuffer = 64 * 1024;  // the reader's buffer, newline included
constexpr size_t kMaxFile = 256 * 1024;

std::string Expand(std::string_view input) {
  std::string file;
  for (size_t i = 0; i < input.size() && file.size() < kMaxFile; ++i) {
    if (input[i] != '\0' || i + 1 == input.size()) {
      file.push_back(input[i]);
      continue;
    }
    const auto n = static_cast<unsigned char>(input[++i]);
    if (n == 0) {
      file.push_back('\0');
    } else {
      const char repeated = file.empty() ? 'x' : file.back();
      file.append(std::min<size_t>(256 * size_t{n}, kMaxFile - file.size()), repeated);
    }
  }
  return file;
}

struct ModelResult {
  std::string id;
  std::optional<size_t> line_end;  // where the ID's line ends, its LF included
};

ModelResult ModelID(std::string_view file) {
  bool in_repository = false;
  size_t at = 0;
  while (at < file.size()) {
    const size_t lf = file.find('\n', at);
    std::string_view line;
    if (lf == std::string_view::npos) {
      line = file.substr(at);
      if (line.size() >= kLineBuffer) return {};
      at = file.size();
    } else {
      line = file.substr(at, lf - at);
      if (line.size() + 1 > kLineBuffer) return {};
      at = lf + 1;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view text = fuzz::TrimSpaces(line);
    if (text.starts_with('[')) {
      in_repository = text == "[repository]";
      continue;
    }
    if (!in_repository) continue;
    const size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    if (fuzz::TrimSpaces(text.substr(0, equals)) == "id") {
      return {std::string(fuzz::TrimSpaces(text.substr(equals + 1))), at};
    }
  }
  return {};
}

// The fuzzer's work directory (see MakeWorkDirectory), open for the reader.
struct Workspace {
  std::string path;
  sys::UniqueFd handle;

  Workspace() {
    path = MakeWorkDirectory("borg-config-fuzz");
    auto opened = sys::OpenDirectory(path);
    Check(opened.has_value(), "the work directory opens");
    handle = std::move(*opened);
  }
  ~Workspace() {
    ::unlink((path + "/config").c_str());
    ::rmdir(path.c_str());
  }

  std::string IdOf(std::string_view content) const {
    const int fd =
        ::open((path + "/config").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Check(fd >= 0, "config opens for writing");
    for (size_t done = 0; done < content.size();) {
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      Check(n > 0, "config is written");
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    return observe::RepositoryId(handle);
  }
};

Workspace* workspace = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  workspace = new Workspace;
  std::atexit([] { delete workspace; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = Expand(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string id = workspace->IdOf(file);
  const ModelResult expected = ModelID(file);
  Check(id == expected.id, "the ID is the model's");
  Check(id.find('\n') == std::string::npos && fuzz::TrimSpaces(id) == id,
        "the ID holds no LF and no surrounding white space");

  if (expected.line_end) {
    // Nothing after the ID's line is read: not a second ID, not a line too long for the buffer.
    const std::string longer = file.substr(0, *expected.line_end) + "\n[repository]\nid = other\n" +
                               std::string(kLineBuffer + 1, 'x');
    Check(workspace->IdOf(longer) == id, "what follows the ID's line changes nothing");
  }
  return 0;
}
