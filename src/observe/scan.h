// The repository scan: what lies under the repository root, measured and turned into the
// observed state the agent reports. The scan only reads and never logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "base/error.h"
#include "sys/walk.h"

namespace ulvane::observe {

// Scans the repository root. The trash folder (base::kTrashDirectory) is passed over: neither
// reported nor listed as unmanaged, whatever it holds. Every desired name (in desired order,
// duplicates allowed) is reported in `repositories`, inspected when it is a directory directly
// under the root and missing otherwise; every other directory there holding a Borg repository ID
// goes to `unmanaged`. Both lists are always present and sorted by name in byte order, and
// `filesystem` is always present. The root may be a symbolic link; nothing below it is followed.
// Each directory is opened relative to the root's own descriptor and measured through its own, so
// nothing outside the root is read even when a name is replaced by a link while the scan runs: a
// directory that has become a link or a file by the time it is opened counts as not there, while a
// desired one that cannot be opened for another reason (gone meanwhile, no descriptor left) is
// reported existing, without size or time. A desired name holding a NUL byte never matches (no
// entry can hold one) and is reported missing. A root that does not exist reports every desired
// name missing, without error. A root holding a NUL byte fails before anything is read: "repository
// root <quoted root> contains a NUL byte". Any other failure to list the root is the only other
// error: "read repository root <root>: <cause>".
[[nodiscard]] base::Result<api::ObservedState> Scan(std::string_view root,
                                                    const std::vector<std::string>& names);

// What waits in the trash folder of a repository root.
struct TrashUsage {
  int64_t entries = 0;  // every entry of the folder, whatever its name
  int64_t bytes = 0;    // allocated to the entries and everything below them, links not followed
  friend bool operator==(const TrashUsage&, const TrashUsage&) = default;
};

// The trash folder of `root`, measured through descriptors as the scan measures repositories.
// No entries when there is no root or no folder; nothing when the folder cannot be opened or
// listed, a link or a file in its place included.
std::optional<TrashUsage> MeasureTrash(std::string_view root);

// One entry per name with only `directory` set (`exists` false), sorted; an empty list for no
// names.
std::vector<api::ObservedRepository> MissingRepositories(const std::vector<std::string>& names);

// Sorts by `directory`, ascending in byte order.
void SortRepositories(std::vector<api::ObservedRepository>& repositories);

// Measures the tree of the directory open at `directory` (a handle from sys::OpenDirectoryAt)
// and reports it as existing under `name`: allocated bytes of every entry (hard links counted
// each time, links never followed), the latest modification time, and the Borg repository ID.
// Entries that cannot be read are skipped, and so are times the report cannot carry (years
// outside 0 to 9999, see api::EncodableTime) though their entries' bytes count; size and time
// stay absent when nothing could be measured.
api::ObservedRepository Inspect(const sys::UniqueFd& directory, std::string_view name);

// The bytes an entry occupies: its allocated 512-byte blocks.
int64_t DiskUsage(const sys::FileMetadata& metadata);

// The "id" of the "[repository]" section of Borg's "config" file in the directory open at
// `directory`; "" when the file cannot be read, is a symbolic link, or holds no such line. Reads
// only up to that line, through a 64 KiB line buffer: a longer line ends the reading.
std::string RepositoryId(const sys::UniqueFd& directory);

// The capacity of the file system holding `path`; its `path` is `path` unchanged, and the byte
// counts are absent when the file system cannot be queried.
api::ObservedFilesystem FilesystemUsage(std::string_view path);

}  // namespace ulvane::observe
