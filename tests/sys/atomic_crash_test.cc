// Crash consistency of the atomic replacement, with a real writer process that strace kills, or
// makes fail, at a chosen system call. After every kill the target is the whole old or the whole
// new file, and a temporary file remains only when the kill fell between its creation and the
// rename. After every injected failure the error text is exact, the target untouched and no
// temporary file left.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/spawn.h"
#include "support/temp_dir.h"

namespace ulvane::sys {
namespace {

using testing::Names;
using testing::ReadFile;
using testing::RunProgram;
using testing::TempDir;
using testing::WriteFile;

const std::string kStrace = ULVANE_STRACE;
const std::string kWriter = ULVANE_ATOMIC_WRITER;
const std::string kOld = std::string(3000, 'o');
constexpr size_t kNewSize = 70000;
const std::string kNew = std::string(kNewSize, 'n');
const char* const kTraced[] = {"openat", "write", "fsync", "close", "rename"};

struct Call {
  std::string name;
  std::string line;
};

std::vector<Call> ParseTrace(const std::string& log) {
  static const std::regex call("^([a-z0-9_]+)\\(");
  std::vector<Call> calls;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, call)) calls.push_back({m[1], line});
  }
  return calls;
}

// The result of a call line: "... = 3" gives 3.
int ResultOf(const std::string& line) {
  const size_t eq = line.rfind(" = ");
  return eq == std::string::npos ? -2 : std::atoi(line.c_str() + eq + 3);
}

bool IsTempName(const std::string& name) {
  static const std::regex temp("authorized_keys\\.ulvane-backup\\.[1-9][0-9]{0,9}");
  return std::regex_match(name, temp);
}

// A directory holding the target with its old content, and a place for logs outside it.
struct Scene {
  TempDir dir;
  TempDir logs;
  std::string target = dir / "authorized_keys";
  ino_t old_inode = 0;

  Scene() {
    WriteFile(target, kOld);
    ::chmod(target.c_str(), 0644);
    struct stat st {};
    ::stat(target.c_str(), &st);
    old_inode = st.st_ino;
  }

  testing::ProgramExit Run(const std::vector<std::string>& strace_options,
                           const std::string& log = "/dev/null") {
    std::vector<std::string> args{kStrace, "-qq", "-o", log};
    args.insert(args.end(), strace_options.begin(), strace_options.end());
    args.insert(args.end(), {"--", kWriter, target, "n", std::to_string(kNewSize)});
    return RunProgram(args, logs / "output");
  }
  std::string Output() const { return ReadFile(logs / "output"); }

  // The target is the former file, untouched, and nothing else is in the directory.
  void ExpectUntouched() const {
    EXPECT_EQ(ReadFile(target), kOld);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, old_inode);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"authorized_keys"});
  }
};

// The calls of one undisturbed run, and where the temporary file is created and renamed.
struct Reference {
  std::vector<Call> calls;
  size_t created = 0;
  size_t renamed = 0;
  int create_openat = 0;  // 1-based count of the creating openat among all openat calls
};

Reference TraceUndisturbed() {
  Scene scene;
  const std::string log = scene.logs / "trace";
  const auto exit = scene.Run({"-e", "trace=openat,write,fsync,close,rename,fchmod"}, log);
  EXPECT_EQ(exit.code, 0) << scene.Output();
  EXPECT_EQ(ReadFile(scene.target), kNew);
  Reference ref;
  for (const auto& call : ParseTrace(ReadFile(log))) {
    if (call.name != "fchmod") ref.calls.push_back(call);
  }
  std::vector<size_t> creates, renames;
  for (size_t i = 0; i < ref.calls.size(); ++i) {
    if (ref.calls[i].name == "openat" &&
        ref.calls[i].line.find(".ulvane-backup.") != std::string::npos) {
      creates.push_back(i);
    }
    if (ref.calls[i].name == "rename") renames.push_back(i);
  }
  EXPECT_EQ(creates.size(), 1u);
  EXPECT_EQ(renames.size(), 1u);
  if (creates.size() == 1 && renames.size() == 1) {
    ref.created = creates[0];
    ref.renamed = renames[0];
  }
  for (size_t i = 0; i <= ref.created && i < ref.calls.size(); ++i) {
    if (ref.calls[i].name == "openat") ++ref.create_openat;
  }
  return ref;
}

// One undisturbed run: exclusive creation with close-on-exec and 0600, then write, fsync and
// close of the temporary file strictly before the rename, then an fsync of the directory.
TEST(AtomicCrashTest, CallOrderOfOneReplacement) {
  const Reference ref = TraceUndisturbed();
  ASSERT_LT(ref.created, ref.renamed);
  const std::string& create = ref.calls[ref.created].line;
  for (const char* flag : {"O_RDWR", "O_CREAT", "O_EXCL", "O_CLOEXEC", ", 0600)"}) {
    EXPECT_NE(create.find(flag), std::string::npos) << flag << " in " << create;
  }
  const int fd = ResultOf(create);
  ASSERT_GE(fd, 0);
  const std::string fd_text = std::to_string(fd);
  std::vector<std::string> between;  // what happens to the file between creation and rename
  for (size_t i = ref.created + 1; i < ref.renamed; ++i) {
    const auto& call = ref.calls[i];
    const std::string head = call.name + "(" + fd_text;
    if (call.line.starts_with(head + ",") || call.line.starts_with(head + ")")) {
      between.push_back(call.name);
    }
  }
  between.erase(std::unique(between.begin(), between.end()), between.end());
  EXPECT_EQ(between, (std::vector<std::string>{"write", "fsync", "close"}));
  const std::string& rename = ref.calls[ref.renamed].line;
  EXPECT_NE(rename.find("/authorized_keys\")"), std::string::npos) << rename;
  // After the rename: the directory opened, fsynced, closed.
  std::vector<std::string> after;
  for (size_t i = ref.renamed + 1; i < ref.calls.size(); ++i) after.push_back(ref.calls[i].name);
  EXPECT_EQ(after, (std::vector<std::string>{"openat", "fsync", "close"}));
  EXPECT_NE(ref.calls[ref.renamed + 1].line.find("O_DIRECTORY"), std::string::npos);
}

TEST(AtomicCrashTest, KilledAtEveryCall) {
  const Reference ref = TraceUndisturbed();
  ASSERT_LT(ref.created, ref.renamed);
  int kills = 0;
  for (const char* name : kTraced) {
    std::vector<size_t> positions;  // where each call of this kind stands in the whole run
    for (size_t i = 0; i < ref.calls.size(); ++i) {
      if (ref.calls[i].name == name) positions.push_back(i);
    }
    ASSERT_LT(positions.size(), 200u) << name;  // keeps the loop bounded
    // One more than there are calls: that run must finish untouched by the injection.
    for (size_t n = 1; n <= positions.size() + 1; ++n) {
      SCOPED_TRACE(::testing::Message() << "SIGKILL at " << name << " #" << n);
      Scene scene;
      const auto exit =
          scene.Run({"-e", std::string("trace=") + name, "-e",
                     std::string("inject=") + name + ":signal=SIGKILL:when=" + std::to_string(n)});
      ASSERT_TRUE(exit.started);
      if (n > positions.size()) {
        EXPECT_EQ(exit.code, 0) << scene.Output();
        EXPECT_EQ(ReadFile(scene.target), kNew);
        EXPECT_EQ(Names(scene.dir.path()), std::vector<std::string>{"authorized_keys"});
        continue;
      }
      EXPECT_TRUE(exit.Killed()) << "code " << exit.code << " signal " << exit.signal;
      ++kills;
      // A call killed at its entry never runs: everything before it has happened.
      const size_t at = positions[n - 1];
      const bool temp_exists = ref.created < at && at <= ref.renamed;
      const bool replaced = ref.renamed < at;
      EXPECT_EQ(ReadFile(scene.target), replaced ? kNew : kOld);
      std::vector<std::string> temps;
      for (const auto& entry : Names(scene.dir.path())) {
        if (entry == "authorized_keys") continue;
        EXPECT_TRUE(IsTempName(entry)) << entry;
        temps.push_back(entry);
      }
      EXPECT_EQ(temps.size(), temp_exists ? 1u : 0u);
      for (const auto& temp : temps) {
        // Left behind, never read again; it only ever holds a prefix of the new content.
        const std::string content = ReadFile(scene.dir / temp);
        EXPECT_EQ(content, kNew.substr(0, content.size()));
      }
    }
  }
  EXPECT_GT(kills, 10);
}

TEST(AtomicCrashTest, InjectedFailures) {
  const Reference ref = TraceUndisturbed();
  ASSERT_GT(ref.create_openat, 0);
  int temp_close = 0;  // the close right after the temporary file's fsync
  {
    int closes = 0;
    for (size_t i = 0; i < ref.calls.size(); ++i) {
      if (ref.calls[i].name != "close") continue;
      ++closes;
      if (i > ref.created && i < ref.renamed) temp_close = closes;
    }
  }
  ASSERT_GT(temp_close, 0);
  const std::string k = std::to_string(ref.create_openat);
  struct Case {
    std::string inject;
    std::string want;  // a regular expression; DIR stands for the target's directory
  } cases[] = {
      {"openat:error=EACCES:when=" + k, "create temp file in DIR: permission denied"},
      {"fchmod:error=EPERM:when=1", "chmod temp file: operation not permitted"},
      {"write:error=ENOSPC:when=1", "write temp file: no space left on device"},
      {"fsync:error=EIO:when=1", "sync temp file: input/output error"},
      {"close:error=EIO:when=" + std::to_string(temp_close), "close temp file: input/output error"},
      {"rename:error=EXDEV:when=1",
       "rename DIR/authorized_keys\\.ulvane-backup\\.[1-9][0-9]{0,9} to DIR/authorized_keys: "
       "invalid cross-device link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inject);
    Scene scene;
    const std::string trace = c.inject.substr(0, c.inject.find(':'));
    const auto exit = scene.Run({"-e", "trace=" + trace, "-e", "inject=" + c.inject});
    EXPECT_EQ(exit.code, 1);
    std::string want = c.want;
    for (size_t at; (at = want.find("DIR")) != std::string::npos;) {
      want.replace(at, 3, scene.dir.path());
    }
    EXPECT_TRUE(std::regex_match(scene.Output(), std::regex(want + "\n"))) << scene.Output();
    scene.ExpectUntouched();
  }
}

// Failures after the rename only concern durability: the call succeeds.
TEST(AtomicCrashTest, DirectorySyncFailuresAreIgnored) {
  const Reference ref = TraceUndisturbed();
  const std::string cases[] = {
      "openat:error=EACCES:when=" + std::to_string(ref.create_openat + 1),
      "fsync:error=EIO:when=2",
  };
  for (const auto& inject : cases) {
    SCOPED_TRACE(inject);
    Scene scene;
    const std::string trace = inject.substr(0, inject.find(':'));
    const std::string log = scene.logs / "trace";
    const auto exit = scene.Run({"-e", "trace=" + trace, "-e", "inject=" + inject}, log);
    EXPECT_EQ(exit.code, 0) << scene.Output();
    EXPECT_NE(ReadFile(log).find("(INJECTED)"), std::string::npos);
    EXPECT_EQ(ReadFile(scene.target), kNew);
    EXPECT_EQ(Names(scene.dir.path()), std::vector<std::string>{"authorized_keys"});
  }
}

// A taken name makes the writer draw another; after 10000 taken names it gives up.
TEST(AtomicCrashTest, TakenTemporaryNames) {
  const Reference ref = TraceUndisturbed();
  const int k = ref.create_openat;
  struct Case {
    int taken;
    bool succeeds;
    int attempts;
  } cases[] = {{3, true, 4}, {20000, false, 10000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.taken);
    Scene scene;
    const std::string log = scene.logs / "trace";
    const auto exit = scene.Run({"-e", "trace=openat", "-e",
                                 "inject=openat:error=EEXIST:when=" + std::to_string(k) + ".." +
                                     std::to_string(k + c.taken - 1)},
                                log);
    std::vector<std::string> names;
    for (const auto& call : ParseTrace(ReadFile(log))) {
      const size_t at = call.line.find("/authorized_keys.ulvane-backup.");
      if (at != std::string::npos)
        names.push_back(call.line.substr(at, call.line.find('"', at) - at));
    }
    EXPECT_EQ(static_cast<int>(names.size()), c.attempts);
    if (c.succeeds) {
      EXPECT_EQ(exit.code, 0) << scene.Output();
      EXPECT_EQ(ReadFile(scene.target), kNew);
      std::sort(names.begin(), names.end());
      EXPECT_EQ(std::unique(names.begin(), names.end()), names.end()) << "a name was drawn twice";
      EXPECT_EQ(Names(scene.dir.path()), std::vector<std::string>{"authorized_keys"});
    } else {
      EXPECT_EQ(exit.code, 1);
      EXPECT_EQ(scene.Output(), "create temp file in " + scene.dir.path() + ": file exists\n");
      scene.ExpectUntouched();
    }
  }
}

}  // namespace
}  // namespace ulvane::sys
