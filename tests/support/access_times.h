// Access times as the witness of a read: a file read or a directory listed gets a new access time
// (under relatime too, since the one set here lies before the change time that setting it gives),
// while looking an entry up or taking its metadata does not. A race test sets them on everything
// it must not read, lets the racing code run, and checks them with lstat only.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ulvane::testing {

// A time no test otherwise sets: 2001-09-09T01:46:40Z.
inline constexpr time_t kUnreadTime = 1000000000;

// `dir` and every entry below it, links not followed. Lists the directories, so call it before
// ResetAccessTimes.
inline std::vector<std::string> PathsBelow(const std::string& dir) {
  std::vector<std::string> paths{dir};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    paths.push_back(entry.path().string());
  }
  return paths;
}

// Sets the access time of each path (of a link itself) to kUnreadTime, its modification time
// unchanged. False when that failed for one of them.
inline bool ResetAccessTimes(const std::vector<std::string>& paths) {
  const timespec times[2] = {{kUnreadTime, 0}, {0, UTIME_OMIT}};
  bool ok = true;
  for (const auto& path : paths) {
    ok = ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 && ok;
  }
  return ok;
}

// The paths whose access time is no longer kUnreadTime: read or listed since the reset (or gone).
inline std::vector<std::string> ReadPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> read;
  for (const auto& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_atim.tv_sec != kUnreadTime) read.push_back(path);
  }
  return read;
}

// Whether the file system holding `dir` records reads this way (not mounted noatime): reads a
// probe file and a probe folder and looks.
inline bool AccessTimesWitnessReads(const std::string& dir) {
  const std::string file = dir + "/atime-probe";
  const std::string folder = dir + "/atime-probe-dir";
  {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, "x", 1) != 1) return false;
    ::close(fd);
  }
  std::filesystem::create_directory(folder);
  if (!ResetAccessTimes({file, folder})) return false;
  char byte;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::read(fd, &byte, 1) != 1) return false;
  ::close(fd);
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) {
  }
  const bool witnessed = ReadPaths({file, folder}).size() == 2;
  std::filesystem::remove(file);
  std::filesystem::remove(folder);
  return witnessed;
}

}  // namespace ulvane::testing
