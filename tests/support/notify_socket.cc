/*
 * Binds a datagram Unix socket at a path; each Receive returns one message, waiting at most the
 * limit.
 */
#include "support/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <utility>

namespace ulvane::testing {

NotifySocket::NotifySocket(std::string path) : path_(std::move(path)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed address needs room for a terminating NUL; a longer path leaves fd_ at -1.
  if (path_.size() >= sizeof addr.sun_path) return;
  path_.copy(addr.sun_path, path_.size());
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::string NotifySocket::Receive(std::chrono::milliseconds limit) {
  pollfd pfd{fd_, POLLIN, 0};
  // A timeout or poll error gives ""; with fd_ -1 poll ignores the descriptor and times out.
  if (::poll(&pfd, 1, static_cast<int>(limit.count())) != 1) return "";
  char buffer[8192];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

}  // namespace ulvane::testing
