// Runs helper programs from tests, for instance under strace to kill them or make a call fail
// at a chosen system call.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>  // the W* status macros
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

extern char** environ;

namespace ulvane::testing {

struct ProgramExit {
  bool started = false;
  int code = -1;   // exit code, or -1 when ended by a signal
  int signal = 0;  // the signal that ended it, or 0
  // strace passes a SIGKILL of its tracee on by killing itself the same way.
  bool Killed() const { return signal == SIGKILL || code == 128 + SIGKILL; }
};

enum class LeakChecks { kOff, kKept };

// Starts args[0] (looked up in PATH) with standard output and error both sent to `output_path`
// (/dev/null when empty). Returns the process id, or -1.
inline pid_t StartProgram(const std::vector<std::string>& args, const std::string& output_path = "",
                          LeakChecks leak_checks = LeakChecks::kOff) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = output_path.empty() ? "/dev/null" : output_path;
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Most programs run under strace, and LeakSanitizer cannot work under ptrace: in a sanitizer
  // build it would fail every traced program at exit. Everything else stays checked; a program
  // not traced may keep the leak checks.
  std::vector<std::string> env;
  bool asan_options_seen = false;
  for (char** e = environ; *e != nullptr; ++e) {
    env.emplace_back(*e);
    if (env.back().starts_with("ASAN_OPTIONS=") && leak_checks == LeakChecks::kOff) {
      env.back() += ":detect_leaks=0";
      asan_options_seen = true;
    }
  }
  if (!asan_options_seen && leak_checks == LeakChecks::kOff) {
    env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

inline ProgramExit WaitProgram(pid_t pid) {
  ProgramExit result;
  if (pid <= 0) return result;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return result;
  }
  result.started = true;
  if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

inline ProgramExit RunProgram(const std::vector<std::string>& args,
                              const std::string& output_path = "") {
  return WaitProgram(StartProgram(args, output_path));
}

}  // namespace ulvane::testing
