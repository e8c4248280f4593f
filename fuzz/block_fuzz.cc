// Feeds arbitrary authorized_keys texts, and desired states, to the managed-block functions.
// Input: a desired state and a file text, as state_input.h describes.
//
// Invariants: the text outside the block is kept byte for byte by Merge; extracting after a merge
// gives the rendered block whenever the original text had no begin marker; the rendered block is
// well formed and extracts to itself; ExtractBlock and split agree and cut the text losslessly;
// the applier acts only on the paths the state's text names (apply_invariants.h); a text read piece
// by piece holds the block exactly when the whole text's block matches.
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
#include "state_input.h"

namespace {

using namespace ulvane;
using fuzz::Split;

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
  const auto [state, text] = fuzz::ReadStateInput(input);
  // Packed once, as the agent keeps a state; every function below reads the packed form.
  const api::PackedState desired(state);
  Check(desired.Unpack() == state, "the packed state unpacks to the state it was packed from");

  const std::string block = apply::RenderBlock(desired);
  CheckBlock(block);
  fuzz::CheckAppliedPaths(state);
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

  // Read piece by piece (the piece size taken from the text's length), the text holds the block
  // exactly when the whole text's block matches the rendering; so does the merged text, always.
  const bool matches = extracted.found && apply::BlockMatches(desired, extracted.block);
  const auto holds = [&](std::string_view whole) {
    const size_t piece = 1 + whole.size() % 61;
    size_t at = 0;
    return apply::TextHoldsBlock(desired, [&] {
      const std::string_view next = whole.substr(std::min(at, whole.size()), piece);
      at += piece;
      return next;
    });
  };
  Check(holds(text) == matches, "read piece by piece, the text holds the block as a whole");

  const std::string merged = apply::Merge(text, block);
  Check(holds(merged) == (apply::ExtractBlock(merged).found &&
                          apply::BlockMatches(desired, apply::ExtractBlock(merged).block)),
        "read piece by piece, the merged text holds the block as a whole");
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
