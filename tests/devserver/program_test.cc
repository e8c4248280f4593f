// The ulvane-dev-server program's command line: help on request, usage errors otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace ulvane::devserver {
namespace {

using testing::ReadFile;
using testing::TempDir;

// The fields hold the spawned program's exit code and the separately captured text of its standard
// output and standard error.
struct Outcome {
  int code = -1;  // the exit code, -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs the program with `args` and an environment holding only `env`, its standard output and
// error kept apart.
Outcome RunDevServer(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
  TempDir dir;
  const std::string out = dir / "stdout";
  const std::string err = dir / "stderr";
  // argv[0] is the binary's full path, and posix_spawn also uses it as the file to run, so no PATH
  // lookup is involved.
  std::vector<std::string> argv_strings = {ULVANE_DEV_SERVER_BINARY};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  // These pointers borrow from argv_strings and env. Both must stay alive until posix_spawn
  // returns, and each array ends with the nullptr that exec requires.
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, descriptors 1 and 2 are opened on two truncated files, so standard output and
  // standard error can be compared separately.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno, and a nonzero value means no
  // child exists to wait for.
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Outcome outcome;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": error " << rc;
    return outcome;
  }
  int status = 0;
  // Retry while the wait is interrupted by a signal.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal leaves code at -1.
  if (WIFEXITED(status)) outcome.code = WEXITSTATUS(status);
  outcome.out = ReadFile(out);
  outcome.err = ReadFile(err);
  return outcome;
}

const std::string kUsageLine =
    "usage: ulvane-dev-server --desired FILE [--listen HOST:PORT] [--token TOKEN]\n";

TEST(DevServerProgramTest, HelpGoesToStandardOutput) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"--token", "t", "--help"}, {"--help", "--no-such-flag"}}) {
    const Outcome got = RunDevServer(args);
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.err, "");
    EXPECT_TRUE(got.out.starts_with(kUsageLine)) << got.out;
    // Every flag the program takes has its line, and the token's variable is named.
    for (const char* flag :
         {"--desired FILE ", "--listen HOST:PORT ", "--token TOKEN ", "--repo-root DIR ",
          "--authorized-keys FILE ", "--report-file FILE ", "-h, --help "}) {
      // Each flag is described on its own line, indented by two spaces and followed by a space.
      EXPECT_NE(got.out.find(std::string("\n  ") + flag), std::string::npos)
          << flag << "is not described:\n"
          << got.out;
    }
    EXPECT_NE(got.out.find(" ULVANE_DEV_TOKEN "), std::string::npos) << got.out;
  }
}

TEST(DevServerProgramTest, UsageErrorsGoToStandardErrorWithExitCode2) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string problem;
  };
  // The cases cover a flag without its value, an unknown flag, a missing --desired (with the token
  // coming from the environment), a missing token, a --listen value without a port in the = form,
  // and a port above 65535.
  const Case cases[] = {
      {{"--desired"}, {}, "missing value for --desired"},
      {{"--port", "80"}, {}, "unknown flag --port"},
      {{}, {"ULVANE_DEV_TOKEN=t"}, "--desired is required"},
      {{"--desired", "d.json"}, {}, "a token is required (--token or ULVANE_DEV_TOKEN)"},
      {{"--desired=d.json", "--token=t", "--listen=localhost"}, {}, "--listen takes HOST:PORT"},
      {{"--desired", "d.json", "--listen", "127.0.0.1:70000"},
       {"ULVANE_DEV_TOKEN=t"},
       "bad port in --listen"},
  };
  for (const Case& c : cases) {
    const Outcome got = RunDevServer(c.args, c.env);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(got.code, 2);
    EXPECT_EQ(got.out, "");
    // The message starts with the program name and the problem, followed by the two-line usage
    // whose second line is indented under the first.
    EXPECT_EQ(got.err, "ulvane-dev-server: " + c.problem + "\n" + kUsageLine +
                           "       [--repo-root DIR] [--authorized-keys FILE] [--report-file "
                           "FILE]\n");
  }
}

}  // namespace
}  // namespace ulvane::devserver
