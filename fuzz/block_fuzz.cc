// Feeds arbitrary authorized_keys texts, and desired states, to the managed-block functions.
// Input: an optional description of the desired state, a NUL byte, then the file text; without a
// NUL the whole input is the text and a fixed state is used. The description is lines separated
// by LF: the repository root first, then one line per repository with TAB-separated fields:
// directory, state, quota (decimal, or anything else for none), then name, access mode and
// public key for each key. In the description the two characters "\0" stand for a NUL byte, which
// cannot appear there otherwise.
//
// Invariants: the text outside the block is kept byte for byte by Merge; extracting after a merge
// gives the rendered block whenever the original text had no begin marker; the rendered block is
// well formed and extracts to itself; ExtractBlock and split agree and cut the text losslessly;
// the applier acts only on the paths the state's text names (apply_invariants.h).
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "apply/authorized_keys.h"
#include "apply_invariants.h"
#include "fuzz_check.h"

namespace {

using namespace ulvane;

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::string WithNuls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '0') {
      out.push_back('\0');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

api::DesiredState ParseState(std::string_view escaped) {
  api::DesiredState desired;
  const std::string description = WithNuls(escaped);
  const auto lines = Split(description, '\n');
  desired.repo_root = std::string(lines[0]);
  for (size_t i = 1; i < lines.size() && i <= 16; ++i) {
    const auto fields = Split(lines[i], '\t');
    api::DesiredRepository repository;
    repository.directory = std::string(fields[0]);
    if (fields.size() > 1) repository.state = std::string(fields[1]);
    if (fields.size() > 2) {
      int64_t quota = 0;
      const auto [end, ec] =
          std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), quota);
      if (ec == std::errc() && end == fields[2].data() + fields[2].size()) {
        repository.quota_bytes = quota;
      }
    }
    for (size_t k = 3; k < fields.size(); k += 3) {
      api::DesiredKey key;
      key.name = std::string(fields[k]);
      if (k + 1 < fields.size()) key.access_mode = std::string(fields[k + 1]);
      if (k + 2 < fields.size()) key.public_key = std::string(fields[k + 2]);
      repository.keys.push_back(std::move(key));
    }
    desired.repositories.push_back(std::move(repository));
  }
  return desired;
}

api::DesiredState DefaultState() {
  api::DesiredState desired;
  desired.repo_root = "/srv/borg";
  api::DesiredRepository repository;
  repository.directory = "web-01";
  repository.state = "active";
  repository.quota_bytes = 800;
  repository.keys.push_back({"laptop", "append_only", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5 me"});
  desired.repositories.push_back(std::move(repository));
  return desired;
}

void CheckBlock(const std::string& block) {
  const std::string begin = std::string(apply::kBeginMarker) + "\n";
  const std::string end = std::string(apply::kEndMarker) + "\n";
  Check(block.starts_with(begin), "block starts with the begin marker line");
  Check(block.ends_with(end), "block ends with the end marker line");
  Check(block.find('\r') == std::string::npos, "block has no CR");
  Check(block.find("\n\n") == std::string::npos, "block has no empty line");
  const auto lines = Split(
      std::string_view(block).substr(begin.size(), block.size() - begin.size() - end.size()), '\n');
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    Check(lines[i].starts_with("command=\"borg serve --restrict-to-repository "),
          "every inner line is a forced command");
  }
  const auto extracted = apply::ExtractBlock(block);
  Check(extracted.found && extracted.block == block, "a rendered block extracts to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const api::DesiredState desired =
      nul == std::string_view::npos ? DefaultState() : ParseState(input.substr(0, nul));
  const std::string text(nul == std::string_view::npos ? input : input.substr(nul + 1));

  const std::string block = apply::RenderBlock(desired);
  CheckBlock(block);
  fuzz::CheckAppliedPaths(desired);
  Check(apply::RenderBlock(desired) == block, "rendering is deterministic");

  const auto extracted = apply::ExtractBlock(text);
  const auto parts = apply::Split(text);
  Check(extracted.found == parts.found, "ExtractBlock and split agree");
  if (extracted.found) {
    Check(std::string(parts.before).append(extracted.block).append(parts.after) == text,
          "the cut loses nothing");
    Check(parts.before.find(apply::kBeginMarker) == std::string::npos,
          "the block starts at the first begin marker");
  } else {
    Check(extracted.block.empty() && parts.before.empty() && parts.after.empty(),
          "nothing is returned without a block");
  }

  const std::string merged = apply::Merge(text, block);
  if (extracted.found) {
    Check(merged == std::string(parts.before).append(block).append(parts.after),
          "text around the block is kept");
  } else {
    const bool needs_lf = !text.empty() && text.back() != '\n';
    Check(merged == text + (needs_lf ? "\n" : "") + block, "text before the new block is kept");
  }
  if (text.find(apply::kBeginMarker) == std::string::npos) {
    const auto again = apply::ExtractBlock(merged);
    Check(again.found && again.block == block, "the merged block is found again");
    Check(apply::Merge(merged, block) == merged, "merging the same block again is a no-op");
  }
  return 0;
}
