#pragma once

#include <chrono>
#include <string>

namespace ulvane::testing {

// A datagram socket bound at a path, playing the service manager's notification socket: name
// path() in NOTIFY_SOCKET and read what the agent tells it.
class NotifySocket {
 public:
  // Binds at `path`; valid() tells whether that worked.
  explicit NotifySocket(std::string path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool valid() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // The next message, or "" when none came within `limit`.
  std::string Receive(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace ulvane::testing
