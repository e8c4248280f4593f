/*
 * Sets up a throwaway SSH host for end-to-end tests: a directory under /tmp, a system user, an
 * sshd on a loopback port that reads that user's authorized_keys file, and the backup agent
 * syncing with a SyncServer inside the test process. Start must succeed first, because it creates
 * the user, then sshd, then the agent, in that order. Publish raises a version under mu_ and polls
 * the server's recorded requests until the agent reports that version applied. Ssh and Borg run
 * real clients through RunBounded, which spawns with in-memory streams and a time limit. The
 * constructor sweeps leftovers of killed runs, and the destructor tears down in reverse.
 */
#include "e2e/ssh_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>  // the W* status macros
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ulvane::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every child gets this fixed PATH, so program lookup does not depend on the test's own
// environment.
constexpr const char* kPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kSshd = "/usr/sbin/sshd";  // sshd must be started by its absolute path
// Both prefixes are followed by the pid of the test process. SweepLeftovers reads that pid back to
// decide whether the owner is gone.
constexpr const char* kUserPrefix = "ulvane-e2e-";
constexpr const char* kDirPrefix = "ulvane-e2e.";
// The agent is started with this token, and the sync handler refuses any other.
constexpr const char* kToken = "e2e-agent-token";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// fchmod is applied after writing because open's mode only takes effect when the file is created
// and is reduced by the umask. The descriptor is closed even when a step failed, and false comes
// back if anything failed.
bool WriteAll(const std::string& path, const std::string& content, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool ok =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
      ::fchmod(fd, mode) == 0;
  return ::close(fd) == 0 && ok;
}

// The output memfd is shared with the child, whose writes left the offset at the end, so reading
// starts by rewinding.
std::string ReadFd(int fd) {
  std::string out;
  char buffer[8192];
  ::lseek(fd, 0, SEEK_SET);
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// wait4 through syscall(2): the project's src/sys/wait.h shadows <sys/wait.h> on the include path
// of the tests. Returns the pid, 0 while the child runs, -1 on error.
pid_t WaitPid(pid_t pid, int* status, bool block) {
  for (;;) {
    const long rc = ::syscall(SYS_wait4, pid, status, block ? 0 : WNOHANG, nullptr);
    if (rc < 0 && errno == EINTR) continue;
    return static_cast<pid_t>(rc);
  }
}

// Waits for `pid` until `deadline`; returns its exit code, or -1 when it ended by a signal or
// is still running at the deadline (it is left running then).
std::optional<int> WaitUntil(pid_t pid, Clock::time_point deadline) {
  // Polls with WNOHANG every 10 ms. An exited child yields its code, a signal death or a wait4
  // error yields -1, and nullopt means the deadline passed with the child still running.
  for (;;) {
    int status = 0;
    const pid_t rc = WaitPid(pid, &status, false);
    if (rc == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (rc < 0) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Stops a long-running child: SIGTERM, then SIGKILL (also to its process group) after `grace`.
int Stop(pid_t pid, std::chrono::seconds grace) {
  ::kill(pid, SIGTERM);
  // On a timely exit, that exit code is returned. Otherwise the whole process group is killed, as
  // well as the pid itself, and the child is reaped blocking so that no zombie remains.
  if (auto code = WaitUntil(pid, Clock::now() + grace)) return *code;
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  WaitPid(pid, &status, true);
  return -1;
}

// The pointers borrow from `strings`, which must outlive the exec. The trailing nullptr ends the
// array.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A name containing a slash is used as given. Otherwise the first kPath directory holding an
// executable of that name wins, and an empty string means none was found.
std::string Resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  std::istringstream dirs(kPath);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (::access((dir + "/" + program).c_str(), X_OK) == 0) return dir + "/" + program;
  }
  return "";
}

bool OnPath(const std::string& program) {
  return !Resolve(program).empty();
}

struct Identity {
  uid_t uid;
  gid_t gid;
};

// Starts a program (looked up in kPath) in a process group of its own, with default signal
// handling, optionally as another user and in another directory. It is killed when the test
// process dies, so a test killed at its time limit leaves no sshd or agent behind.
pid_t Spawn(std::vector<std::string> args, std::vector<std::string> env, int in_fd, int out_fd,
            std::optional<Identity> as = std::nullopt, const std::string& cwd = "") {
  // Lookup and array building happen before the fork, so the child only makes system calls.
  const std::string path = Resolve(args[0]);
  if (path.empty()) return -1;
  auto argv = Pointers(args);
  auto envp = Pointers(env);
  const pid_t parent = ::getpid();
  // The test process has threads (the sync server): between fork and exec only plain system
  // calls on what was prepared above.
  const pid_t pid = ::fork();
  // The parent returns the child's pid, or -1 if fork failed.
  if (pid != 0) return pid;
  ::setpgid(0, 0);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  // Signal dispositions and the signal mask survive exec. Resetting both keeps the program from
  // inheriting what the test process set.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
    ::sigaction(sig, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Exit code 125 marks a setup failure in the child, kept apart from 127, which marks a failed
  // exec.
  if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(out_fd, 2) < 0) ::_exit(125);
  if (as) {
    const gid_t groups[1] = {as->gid};
    // setgroups and setgid must come before setuid, because after dropping root the child can no
    // longer change its groups. The final checks confirm the drop took effect.
    if (::setgroups(1, groups) != 0 || ::setgid(as->gid) != 0 || ::setuid(as->uid) != 0 ||
        ::geteuid() != as->uid || ::getegid() != as->gid) {
      ::_exit(125);
    }
  }
  // After the change of identity, which clears it.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(125);
  // The working directory is changed after the identity switch, so the target user must be able to
  // enter it.
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(125);
  ::execve(path.c_str(), argv.data(), envp.data());
  ::_exit(127);
}

// Binding to port 0 lets the kernel pick a free loopback port. The socket is closed again, so the
// port is only likely to stay free, and 0 means the probe failed.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// A successful connect means something is listening, which is how StartSshd decides that sshd is
// ready.
bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Parses without exceptions: a broken body gives a discarded value, which is not an object.
// Anything lacking an integer applied_version, null included, maps to -1.
int64_t AppliedVersion(const std::string& body) {
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_object() && json.contains("applied_version") &&
      json["applied_version"].is_number_integer()) {
    return json["applied_version"].get<int64_t>();
  }
  return -1;
}

// Removes what runs killed before they could clean up left behind: their users and their
// directories, both named after the test process.
void SweepLeftovers() {
  // A process named by the leftover counts as dead only when kill reports ESRCH; EPERM means it is
  // alive. The process's own pid also counts, because a name carrying it must come from an earlier
  // process with the same pid and would clash with the names about to be made.
  const auto dead = [](const std::string& pid_text) {
    const long pid = std::strtol(pid_text.c_str(), nullptr, 10);
    return pid == ::getpid() ||
           (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
  };
  // Names are collected first and deleted only after endpwent, so the user database does not
  // change during the scan.
  std::vector<std::string> users;
  ::setpwent();
  while (const passwd* pw = ::getpwent()) {
    const std::string name = pw->pw_name;
    if (name.starts_with(kUserPrefix) && dead(name.substr(std::strlen(kUserPrefix)))) {
      users.push_back(name);
    }
  }
  ::endpwent();
  for (const auto& name : users) {
    RunBounded({"userdel", name}, {std::string("PATH=") + kPath}, std::chrono::seconds(30));
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/tmp", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(kDirPrefix) && dead(name.substr(std::strlen(kDirPrefix)))) {
      fs::remove_all(entry.path(), ec);
    }
  }
}

}  // namespace

// A run that timed out shows "timed out" instead of its exit code, which is meaningless then.
std::string Outcome::Describe() const {
  return (timed_out ? std::string("timed out") : "exit " + std::to_string(code)) + ", output:\n" +
         output;
}

Outcome RunBounded(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   std::chrono::seconds limit, const std::string& input) {
  Outcome outcome;
  // In-memory files: the input is written and rewound before the spawn, and the output is read
  // after the child ends. MFD_CLOEXEC does not reach the child's descriptors 0 to 2, because dup2
  // clears it on the copies.
  const int in_fd = ::memfd_create("e2e-input", MFD_CLOEXEC);
  const int out_fd = ::memfd_create("e2e-output", MFD_CLOEXEC);
  if (in_fd < 0 || out_fd < 0 ||
      ::write(in_fd, input.data(), input.size()) != static_cast<ssize_t>(input.size()) ||
      ::lseek(in_fd, 0, SEEK_SET) != 0) {
    outcome.output = "cannot set up the streams of " + Join(args);
  } else if (const pid_t pid = Spawn(args, env, in_fd, out_fd); pid < 0) {
    outcome.output = "cannot start " + Join(args);
  } else if (auto code = WaitUntil(pid, Clock::now() + limit)) {
    outcome.code = *code;
  } else {
    outcome.timed_out = true;
    ::kill(-pid, SIGKILL);
    int status = 0;
    WaitPid(pid, &status, true);
  }
  // Whatever the child wrote is appended in every case, including after a setup message or a
  // timeout.
  if (out_fd >= 0) outcome.output += ReadFd(out_fd);
  if (in_fd >= 0) ::close(in_fd);
  if (out_fd >= 0) ::close(out_fd);
  return outcome;
}

SshHost::SshHost() {
  SweepLeftovers();
  // Not under $TMPDIR: the test user and sshd's ownership checks must be able to walk the path.
  std::string tmpl = "/tmp/" + std::string(kDirPrefix) + std::to_string(::getpid()) + ".XXXXXX";
  if (::mkdtemp(tmpl.data()) != nullptr && ::chmod(tmpl.c_str(), 0711) == 0) dir_ = tmpl;
}

SshHost::~SshHost() {
  // The agent stops first, since it keeps syncing with server_. sshd and the server go next, and
  // the user is removed before the directory, because userdel refuses while the user still has
  // processes.
  if (agent_pid_ > 0) StopAgent();
  if (sshd_pid_ > 0) Stop(sshd_pid_, std::chrono::seconds(5));
  server_.reset();
  RemoveUser();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string SshHost::Start() {
  if (dir_.empty()) return "cannot make a directory under /tmp";
  if (::geteuid() != 0) return "the end-to-end test needs root (to add a user and start sshd)";
  if (::access(kSshd, X_OK) != 0) {
    return std::string(kSshd) + " is missing: install openssh-server (scripts/install-deps.sh)";
  }
  for (const char* program : {"ssh", "ssh-keygen", "borg", "useradd", "userdel"}) {
    if (!OnPath(program)) return std::string(program) + " is not installed";
  }
  // These directories hold the agent's copy, the data made by MakeRandomData, and the client's
  // TMPDIR and HOME.
  for (const char* sub : {"/bin", "/data", "/client", "/client-home"}) {
    if (::mkdir((dir_ + sub).c_str(), 0755) != 0) return "cannot make " + dir_ + sub;
  }
  if (auto why = CreateUser(); !why.empty()) return why;
  if (auto why = StartSshd(); !why.empty()) return why;
  return StartAgent(false);
}

std::string SshHost::CreateUser() {
  // The user name carries this pid, so SweepLeftovers can recognise it. The home directory,
  // repository root and authorized_keys path all sit inside dir_.
  user_ = kUserPrefix + std::to_string(::getpid());
  home_ = dir_ + "/home";
  repo_root_ = home_ + "/borg";
  authorized_keys_ = home_ + "/.ssh/authorized_keys";
  // "*" rather than the locked "!": without PAM sshd refuses every login to a locked account.
  const Outcome added = RunBounded({"useradd", "--system", "--no-create-home", "--home-dir", home_,
                                    "--shell", "/bin/sh", "--password", "*", "--user-group", user_},
                                   {std::string("PATH=") + kPath}, std::chrono::seconds(30));
  if (added.code != 0) return "useradd " + user_ + ": " + added.Describe();
  user_created_ = true;
  // The new user's ids are needed for chown and for running the agent as that user.
  const passwd* pw = ::getpwnam(user_.c_str());
  if (pw == nullptr) return "the new user " + user_ + " is not found";
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;

  outside_key_ = MakeKey("outside");
  if (outside_key_.public_text.empty()) return "ssh-keygen failed";
  // A line of the host's own, outside the agent's block, without restrictions.
  const std::string outside_line =
      "command=\"echo " + std::string(kOutsideMarker) + "\" " + outside_key_.public_text;
  // Owned by the user with mode 0700, as StrictModes requires of the directories leading to
  // authorized_keys.
  for (const auto& d : {home_, home_ + "/.ssh"}) {
    if (::mkdir(d.c_str(), 0700) != 0 || ::chown(d.c_str(), uid_, gid_) != 0) {
      return "cannot make " + d;
    }
  }
  // The file starts with only the outside line. The agent adds its own block later.
  if (!WriteAll(authorized_keys_, outside_line, 0600) ||
      ::chown(authorized_keys_.c_str(), uid_, gid_) != 0) {
    return "cannot write " + authorized_keys_;
  }
  return "";
}

std::string SshHost::StartSshd() {
  const std::string host_key = dir_ + "/ssh_host_ed25519_key";
  const Outcome made =
      RunBounded({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "e2e-host", "-f", host_key},
                 {std::string("PATH=") + kPath}, std::chrono::seconds(30));
  if (made.code != 0) return "ssh-keygen for the host key: " + made.Describe();
  // sshd insists on its privilege separation directory. It is the package's own runtime directory
  // (on tmpfs) and stays: removing it could break another sshd started meanwhile.
  if (::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) {
    return std::string("cannot make /run/sshd: ") + std::strerror(errno);
  }

  std::string last_failure;
  // Only a failure whose log shows "Address already in use" is retried, with a new port, up to
  // three attempts in all.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = FreePort();
    if (port_ == 0) return "no free port on 127.0.0.1";
    const std::string config = dir_ + "/sshd_config";
    std::ostringstream c;
    c << "ListenAddress 127.0.0.1:" << port_ << "\n"
      << "HostKey " << host_key << "\n"
      << "PidFile " << dir_ << "/sshd.pid\n"
      << "AuthorizedKeysFile " << authorized_keys_ << "\n"
      << "AuthorizedPrincipalsFile none\n"
      << "AllowUsers " << user_ << "\n"
      << "StrictModes yes\n"
      << "UsePAM no\n"
      << "PubkeyAuthentication yes\n"
      << "PasswordAuthentication no\n"
      << "KbdInteractiveAuthentication no\n"
      << "HostbasedAuthentication no\n"
      << "PermitRootLogin no\n"
      << "PermitUserEnvironment no\n"
      // Allowed here, so that a refused forwarding can only come from the key line.
      << "AllowTcpForwarding yes\n"
      << "X11Forwarding no\n"
      << "UseDNS no\n"
      << "PrintMotd no\n"
      << "PrintLastLog no\n"
      << "LoginGraceTime 30\n"
      << "MaxStartups 50\n"
      << "LogLevel VERBOSE\n";
    if (!WriteAll(config, c.str(), 0644)) return "cannot write " + config;
    const std::string known_hosts = dir_ + "/known_hosts";
    const std::string host_public = ReadAll(host_key + ".pub");
    // A port other than 22 is recorded as [host]:port. Clients check the host key strictly against
    // this file.
    if (!WriteAll(known_hosts, "[127.0.0.1]:" + std::to_string(port_) + " " + host_public, 0644)) {
      return "cannot write " + known_hosts;
    }

    const std::string log = dir_ + "/sshd.log";
    // -D keeps sshd in the foreground, so the spawned pid is sshd itself and Stop can reach it. -E
    // sends its log to a file, while its standard streams go to /dev/null.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    sshd_pid_ = Spawn({kSshd, "-D", "-f", config, "-E", log}, {std::string("PATH=") + kPath},
                      null_fd, null_fd);
    ::close(null_fd);
    if (sshd_pid_ < 0) return std::string("cannot start ") + kSshd;

    const auto deadline = Clock::now() + std::chrono::seconds(15);
    // Readiness is polled. If sshd exits before accepting, the loop breaks so that its log can
    // decide whether to retry.
    while (Clock::now() < deadline) {
      if (Accepts(port_)) return "";
      int status = 0;
      if (WaitPid(sshd_pid_, &status, false) == sshd_pid_) {
        sshd_pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // sshd is still alive but never accepted a connection, so it is stopped and the log is
    // reported.
    if (sshd_pid_ > 0) {
      Stop(sshd_pid_, std::chrono::seconds(5));
      sshd_pid_ = -1;
      return "sshd did not accept connections on 127.0.0.1:" + std::to_string(port_) +
             " within 15s; its log:\n" + SshdLog();
    }
    last_failure = SshdLog();
    // Another process may have taken the port between our probe and sshd's bind.
    if (last_failure.find("Address already in use") == std::string::npos) break;
  }
  return "sshd could not start; its log:\n" + last_failure;
}

std::string SshHost::StartAgent(bool as_root) {
  if (agent_pid_ > 0) return "the agent is running already";
  // A copy the test user can run whatever the permissions of the build tree.
  const std::string binary = dir_ + "/bin/ulvane-backup-agent";
  // A restart reuses the running server and the binary already copied.
  if (server_ != nullptr) return Launch(binary, as_root);
  std::error_code ec;
  fs::copy_file(ULVANE_AGENT_BINARY, binary, fs::copy_options::overwrite_existing, ec);
  if (ec || ::chmod(binary.c_str(), 0755) != 0) {
    return std::string("cannot copy ") + ULVANE_AGENT_BINARY + ": " + ec.message();
  }

  server_ = std::make_unique<testing::SyncServer>();
  server_->SetHandler([this](const testing::SyncServer::Request& request) {
    // Every sync must carry exactly this bearer token, otherwise the answer is 401.
    if (request.authorization != std::string("Bearer ") + kToken) {
      return testing::SyncServer::Answer{401, R"({"error":"unauthorized","message":"bad token"})"};
    }
    const int64_t applied = AppliedVersion(request.body);
    std::lock_guard lock(mu_);
    nlohmann::json answer = {{"desired_version", version_}};
    // The desired state is sent only once something has been published and the agent's applied
    // version differs from it.
    if (version_ > 0 && applied != version_) answer["desired"] = desired_;
    return testing::SyncServer::Answer{200, answer.dump()};
  });
  return Launch(binary, as_root);
}

std::string SshHost::Launch(const std::string& binary, bool as_root) {
  // The agent gets a minimal environment: the server URL, the token, and a 250 ms poll interval,
  // so that Publish sees results quickly.
  std::vector<std::string> env = {std::string("PATH=") + kPath,
                                  "HOME=" + home_,
                                  "LANG=C.UTF-8",
                                  "ULVANE_BACKUP_SERVER=" + server_->url(),
                                  std::string("ULVANE_BACKUP_TOKEN=") + kToken,
                                  "ULVANE_BACKUP_POLL_INTERVAL=250ms",
                                  "ULVANE_BACKUP_TIMEOUT=10s"};
  // Extra variables from SetAgentEnv come after the defaults.
  env.insert(env.end(), agent_env_.begin(), agent_env_.end());
  // The sanitizer build's settings reach the agent too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  const std::string log = dir_ + "/agent.log";
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (log_fd >= 0 && null_fd >= 0) {
    // With as_root the identity stays root. Otherwise the agent runs as the test user. Either way
    // it starts in home_, with its output appended to agent.log.
    agent_pid_ =
        Spawn({binary}, env, null_fd, log_fd,
              as_root ? std::nullopt : std::optional<Identity>(Identity{uid_, gid_}), home_);
  }
  if (log_fd >= 0) ::close(log_fd);
  if (null_fd >= 0) ::close(null_fd);
  if (agent_pid_ < 0) return "cannot start the agent as " + (as_root ? "root" : user_);
  return "";
}

int SshHost::StopAgent() {
  if (agent_pid_ <= 0) return -1;
  const int code = Stop(agent_pid_, std::chrono::seconds(10));
  agent_pid_ = -1;
  return code;
}

Key SshHost::MakeKey(const std::string& name) {
  // The private key is written to dir_/key-NAME. An empty public_text marks an ssh-keygen failure.
  Key key{name, dir_ + "/key-" + name, ""};
  const Outcome made = RunBounded(
      {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "e2e-" + name, "-f", key.private_path},
      {std::string("PATH=") + kPath}, std::chrono::seconds(30));
  if (made.code == 0) key.public_text = ReadAll(key.private_path + ".pub");
  return key;
}

bool SshHost::Publish(const std::vector<Repo>& repositories,
                      const std::vector<std::string>& destroy, std::string* why) {
  nlohmann::json repos = nlohmann::json::array();
  for (const auto& repo : repositories) {
    nlohmann::json keys = nlohmann::json::array();
    for (const auto& access : repo.keys) {
      keys.push_back({{"name", access.key->name},
                      {"access_mode", access.access_mode},
                      {"public_key", access.key->public_text}});
    }
    nlohmann::json r = {
        {"directory", repo.directory}, {"kind", "borg"}, {"state", repo.state}, {"keys", keys}};
    // quota_bytes appears only when the repository sets one.
    if (repo.quota_bytes) r["quota_bytes"] = *repo.quota_bytes;
    repos.push_back(r);
  }
  int64_t version = 0;
  {
    std::lock_guard lock(mu_);
    // Each desired state names the repository root and the authorized_keys path, so the agent
    // writes where sshd reads. It is replaced whole, and the version rises under the same lock the
    // handler takes.
    desired_ = {{"repo_root", repo_root_},
                {"authorized_keys_path", authorized_keys_},
                {"repositories", repos},
                {"destroy", destroy}};
    version = ++version_;
  }

  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // `seen` indexes the request log, so each recorded request is checked only once across
  // iterations.
  size_t seen = 0;
  for (;;) {
    const auto requests = server_->requests();
    for (; seen < requests.size(); ++seen) {
      if (AppliedVersion(requests[seen].body) == version) return true;
    }
    int status = 0;
    // A reaped agent cannot apply anything, so its status and log are reported at once instead of
    // waiting out the 30 s.
    if (agent_pid_ > 0 && WaitPid(agent_pid_, &status, false) == agent_pid_) {
      agent_pid_ = -1;
      *why = "the agent ended (status " + std::to_string(status) + "); its log:\n" + AgentLog();
      return false;
    }
    const auto left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left <= 0) {
      *why = "the agent did not apply desired version " + std::to_string(version) +
             " within 30s; its log:\n" + AgentLog();
      return false;
    }
    // Each wait lasts at most 0.5 s, so agent death and the deadline are checked often.
    server_->WaitForRequests(seen + 1, std::min(left, 0.5));
  }
}

std::vector<std::string> SshHost::SshBase(const Key& key) const {
  // -F /dev/null ignores the host's ssh configuration, and -T asks for no terminal. The key is
  // used alone, without prompts, and the host key must match known_hosts.
  return {"ssh",       "-F",
          "/dev/null", "-T",
          "-p",        std::to_string(port_),
          "-i",        key.private_path,
          "-o",        "IdentitiesOnly=yes",
          "-o",        "IdentityAgent=none",
          "-o",        "BatchMode=yes",
          "-o",        "PreferredAuthentications=publickey",
          "-o",        "StrictHostKeyChecking=yes",
          "-o",        "UserKnownHostsFile=" + dir_ + "/known_hosts",
          "-o",        "GlobalKnownHostsFile=/dev/null",
          "-o",        "UpdateHostKeys=no",
          "-o",        "ConnectTimeout=10",
          "-o",        "ServerAliveInterval=5",
          "-o",        "ServerAliveCountMax=4"};
}

std::vector<std::string> SshHost::ClientEnv() const {
  // Client files go under dir_, not into root's home or the system temp directory.
  return {std::string("PATH=") + kPath, "HOME=" + dir_ + "/client-home", "LANG=C.UTF-8",
          "TMPDIR=" + dir_ + "/client"};
}

Outcome SshHost::Ssh(const Key& key, const std::vector<std::string>& extra,
                     const std::vector<std::string>& command, const std::string& input) {
  auto args = SshBase(key);
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(user_ + "@127.0.0.1");
  args.insert(args.end(), command.begin(), command.end());
  return RunBounded(args, ClientEnv(), std::chrono::seconds(30), input);
}

Outcome SshHost::Borg(const Key& key, const std::vector<std::string>& args) {
  std::vector<std::string> command = {"borg"};
  command.insert(command.end(), args.begin(), args.end());
  auto env = ClientEnv();
  // Borg splits BORG_RSH like a shell would; the temporary paths hold no blanks or quotes.
  env.push_back("BORG_RSH=" + Join(SshBase(key)));
  env.push_back("BORG_BASE_DIR=" + dir_ + "/client");
  // Empty passphrase: the tests make unencrypted repositories, and the two ..._IS_OK variables
  // stop Borg from asking about them.
  env.push_back("BORG_PASSPHRASE=");
  env.push_back("BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes");
  env.push_back("BORG_RELOCATED_REPO_ACCESS_IS_OK=yes");
  // Borg gets 120 s, four times the limit of a plain ssh run.
  return RunBounded(command, env, std::chrono::seconds(120));
}

std::string SshHost::RepoUrl(const std::string& directory) const {
  // RepoPath's result is appended directly after the port.
  return "ssh://" + user_ + "@127.0.0.1:" + std::to_string(port_) + RepoPath(directory);
}

std::string SshHost::MakeRandomData(const std::string& name, size_t bytes) {
  // The returned directory holds one blob of random bytes, so Borg archives a directory whose size
  // is known in advance.
  const std::string dir = dir_ + "/data/" + name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string content(bytes, '\0');
  random.read(content.data(), static_cast<std::streamsize>(bytes));
  WriteAll(dir + "/blob", content, 0644);
  return dir;
}

std::string SshHost::AgentLog() const {
  return ReadAll(dir_ + "/agent.log");
}
std::string SshHost::SshdLog() const {
  return ReadAll(dir_ + "/sshd.log");
}

void SshHost::RemoveUser() {
  if (!user_created_) return;
  // Session processes of the last connections may still be on their way out: userdel refuses
  // (exit 8) while the user has processes.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    const Outcome removed =
        RunBounded({"userdel", user_}, {std::string("PATH=") + kPath}, std::chrono::seconds(30));
    if (removed.code == 0) break;
    if (removed.code != 8 || Clock::now() >= deadline) {
      ADD_FAILURE() << "userdel " << user_ << ": " << removed.Describe();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  user_created_ = false;
}

}  // namespace ulvane::e2e
