// Runs a piece of a test in a forked child, for what must not touch the test process itself:
// dropped privileges, lowered resource limits. The child reports back through a pipe.
#pragma once

#include <errno.h>
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace ulvane::testing {

struct ChildResult {
  bool exited = false;  // ended through exit rather than a signal
  int exit_code = -1;
  int signal = 0;
  std::string output;  // what the body returned
};

// Forks, runs `body` in the child and passes its returned text back; the child exits with 0
// after the body returns. Call only from a single-threaded test process.
inline ChildResult RunInChild(const std::function<std::string()>& body) {
  ChildResult result;
  int fds[2];
  if (::pipe(fds) != 0) return result;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return result;
  }
  if (pid == 0) {
    ::close(fds[0]);
    const std::string output = body();
    size_t written = 0;
    while (written < output.size()) {
      const ssize_t n = ::write(fds[1], output.data() + written, output.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(3);
      written += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// In a child: gives up root for the user and group "nobody" (65534) for good. False on failure.
inline bool DropToNobody() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0 &&
         ::geteuid() == 65534;
}

}  // namespace ulvane::testing
