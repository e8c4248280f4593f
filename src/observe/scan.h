// The repository scan: what lies under the repository root, measured and turned into the
// observed state the agent reports. The scan only reads and never logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "base/error.h"
#include "sys/walk.h"

namespace ulvane::observe {

// Scans the repository root. Every desired name (in desired order, duplicates allowed) is
// reported in Repositories, inspected when it is a directory directly under the root and missing
// otherwise; every other directory there holding a Borg repository ID goes to Unmanaged. Both
// lists are always present and sorted by name in byte order, and Filesystem is always present.
// A root that does not exist reports every desired name missing, without error. Any other
// failure to list the root is the only error: "read repository root <root>: <cause>".
base::Result<api::ObservedState> Scan(std::string_view root, const std::vector<std::string>& names);

// One entry per name with only Directory set (Exists false), sorted; an empty list for no names.
std::vector<api::ObservedRepository> missingRepositories(const std::vector<std::string>& names);

// Sorts by Directory, ascending in byte order.
void sortRepositories(std::vector<api::ObservedRepository>& repositories);

// Measures the tree at `path` without following links: allocated bytes of every entry (hard
// links counted each time), the latest modification time, and the Borg repository ID. Entries
// that cannot be read are skipped; size and time stay absent when nothing could be measured.
api::ObservedRepository inspect(const std::string& path, std::string_view name, bool exists);

// The bytes an entry occupies: its allocated 512-byte blocks.
int64_t diskUsage(const sys::FileMetadata& metadata);

// The "id" of the "[repository]" section of Borg's "config" file in `directory`; "" when the file
// cannot be read or holds no such line. Reads only up to that line, through a 64 KiB line
// buffer: a longer line ends the reading.
std::string repositoryID(const std::string& directory);

// The capacity of the file system holding `path`; Path is `path` unchanged, and the byte counts
// are absent when the file system cannot be queried.
api::ObservedFilesystem filesystemUsage(std::string_view path);

// `root` and `name` joined by "/" and cleaned lexically: runs of slashes collapsed, "." elements
// dropped, ".." elements removed with the element before them (kept at the start of a relative
// path, dropped right after the leading slash of an absolute one), no trailing slash unless the
// result is "/", "." for an empty result.
std::string joinPath(std::string_view root, std::string_view name);

}  // namespace ulvane::observe
