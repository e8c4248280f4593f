// The managed block of an OpenSSH authorized_keys file: rendering it for a desired state, finding
// it in a file's text and putting a new one in its place. Pure text functions: no file access, no
// failure. Every byte of the rendering matters, because the file is rewritten exactly when the
// block found differs from the block rendered.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/types.h"

namespace ulvane::apply {

// "# BEGIN ulvane-backup-agent — managed block, do not edit" (58 bytes, an em dash in UTF-8).
inline constexpr std::string_view kBeginMarker =
    "# BEGIN ulvane-backup-agent \xE2\x80\x94 managed block, do not edit";
// "# END ulvane-backup-agent" (25 bytes).
inline constexpr std::string_view kEndMarker = "# END ulvane-backup-agent";

// The whole block for `desired`: the begin marker line, one line per key of each active
// repository (repositories by `directory`, keys by `name`, both in byte order), the end marker
// line; every line ends with LF. A state with nothing to render gives the two marker lines (85
// bytes).
std::string RenderBlock(const api::PackedState& desired);

// RenderBlock(desired) handed to `append` line by line, each line whole with its LF, without the
// block ever being whole; `append` returning false stops the rendering.
void RenderBlockLines(const api::PackedState& desired,
                      const std::function<bool(std::string_view line)>& append);

// Whether `block` is exactly RenderBlock(desired). The rendering is compared line by line as it is
// made, never held whole: an unchanged large state costs no second copy of its block.
bool BlockMatches(const api::PackedState& desired, std::string_view block);

// Whether a text handed over piece by piece holds RenderBlock(desired) as its block: the answer
// ExtractBlock finding a block and BlockMatches accepting it would give on the whole text, with
// neither the text nor the rendering held whole. `next()` gives the next piece, valid until the
// following call, and an empty one at the end of the text; it is called only until the answer is
// known, which for a block that matches is at the block's end.
bool TextHoldsBlock(const api::PackedState& desired, const std::function<std::string_view()>& next);

// One key line without its LF, or "" when the key yields none: blank key text; CR, LF, a double
// quote or the end marker's text in it; a repository without a ManagedRepositoryPath, or one
// with characters outside [A-Za-z0-9._/-].
std::string KeyLine(std::string_view repo_root, const api::DesiredRepository& repository,
                    const api::DesiredKey& key);

// A key line read back: what KeyLine wrote, as views into the line.
struct ParsedKeyLine {
  std::string_view path;               // the repository path after --restrict-to-repository
  bool append_only = false;            // --append-only
  std::optional<int64_t> quota_bytes;  // --storage-quota, when present
  std::string_view public_key;         // the key text
  std::string_view comment;            // after "ulvane-backup:": "<directory>/<name>", sanitised
};

// Reads a line (without its LF) of the form KeyLine writes:
// command="borg serve --restrict-to-repository <path>[ --append-only][ --storage-quota <n>]",
// restrict <key> ulvane-backup:<directory>/<name> (one line, no break after the comma). Nothing
// for any other line: a hand-written one, a comment, a marker.
std::optional<ParsedKeyLine> ParseKeyLine(std::string_view line);
std::optional<ParsedKeyLine> ParseKeyLine(std::string&& line) = delete;

// Replaces every UTF-8 character outside [A-Za-z0-9._/-], and every byte that is not valid UTF-8,
// by one "-".
std::string SanitiseComment(std::string_view text);

// The block found in a text: from the first begin marker to the first end marker after it, plus
// the LF right after the end marker when there is one. Neither marker has to start a line.
// The views point into `text` (no copy of a large file is made), so a temporary string cannot be
// passed.
struct ExtractedBlock {
  std::string_view block;  // empty when none was found
  bool found = false;
};
ExtractedBlock ExtractBlock(std::string_view text);
ExtractedBlock ExtractBlock(std::string&& text) = delete;

// The text around the block; both parts are empty when no block was found.
struct SplitText {
  std::string_view before;
  std::string_view after;
  bool found = false;
};
SplitText Split(std::string_view text);
SplitText Split(std::string&& text) = delete;

// The new file text: the block replaced in place, or appended (after an added LF when the text is
// not empty and does not end with LF). Text outside the block is kept byte for byte.
std::string Merge(std::string_view existing, std::string_view block);

// The same text as three pieces to be written one after the other (some may be empty), views into
// `existing`, `block` or static text, so that a large file is not copied once more to be written.
// Where Merge puts the block: the new text is `before`, `separator`, the block, `after`, each a
// view into `existing` (or a literal), so that a large text can be written in pieces.
struct BlockPlace {
  std::string_view before;
  std::string_view separator;  // "\n" when the block is appended to a text without a final LF
  std::string_view after;
};
BlockPlace PlaceBlock(std::string_view existing);
BlockPlace PlaceBlock(std::string&& existing) = delete;

}  // namespace ulvane::apply
