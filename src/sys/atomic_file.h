#pragma once

#include <sys/types.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ulvane::sys {

// Replaces the whole content of the file at `path` so that a reader sees either the complete
// former file or the complete new one, and the new content is on stable storage before success is
// reported. The data goes to a new file beside the target, named after it with ".ulvane-backup."
// and a random 32-bit number, is given exactly `mode` (whatever the umask), written, fsynced and
// closed, and is then renamed over the target; the directory is fsynced afterwards. A target that
// is a symbolic link is replaced by a regular file. Up to and including a failed rename the target
// is untouched and the temporary file is removed. A process killed in the middle may leave the
// temporary file behind, never a partial target.
//
// The new file belongs to the writing process, unless `owner` is KeepOwner: it then gets the owner
// and group of the file it replaces (of a symbolic link itself, not of what it names), or, when
// there is none, those of the directory, set on the temporary file before its mode (changing the
// owner clears set-ID bits) and before the rename. That takes privileges unless the ids are the
// process's own.
//
// Errors, each wrapping the system's error: "create temp file in <dir>: ...",
// "chmod temp file: ...", "write temp file: ...", "sync temp file: ...", "close temp file: ...",
// "rename <temp> to <path>: ..."; with kKeepOwner also "stat <path>: ...", "stat <dir>: ..." and
// "chown temp file: ...".
enum class FileOwner {
  kWriter,     // the writing process
  kKeepOwner,  // the replaced file's (or the directory's)
};
[[nodiscard]] base::Status WriteFileAtomic(const std::string& path, std::string_view data,
                                           mode_t mode, FileOwner owner = FileOwner::kWriter);
// The same with the content given in pieces, written one after the other: a large text made of
// parts of others need not be put together in memory first.
[[nodiscard]] base::Status WriteFileAtomic(const std::string& path,
                                           std::initializer_list<std::string_view> pieces,
                                           mode_t mode, FileOwner owner = FileOwner::kWriter);

// The same with the content made while it is written: `produce` hands it piece by piece to the
// function it is given, which buffers them into writes of 64 KiB and returns the error of a failed
// write ("write temp file: ..."); `produce` returns that error, or one of its own, to fail the
// whole replacement (the target is then untouched). Content too large to be put together in memory
// is written without ever being whole.
using PieceWriter = std::function<base::Status(std::string_view piece)>;
[[nodiscard]] base::Status WriteFileAtomic(
    const std::string& path, const std::function<base::Status(const PieceWriter&)>& produce,
    mode_t mode, FileOwner owner = FileOwner::kWriter);

// The directory of a target as WriteFileAtomic uses it: the path up to and including its last
// slash, cleaned ("." when there is no slash).
std::string TargetDirectory(std::string_view path);
// The last element of a path, trailing slashes disregarded ("/" for a path of slashes only, "."
// for an empty one).
std::string TargetBaseName(std::string_view path);

}  // namespace ulvane::sys
