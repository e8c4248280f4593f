// A storage host in miniature for end-to-end tests: a dedicated user with its own home, an sshd of
// its own on 127.0.0.1 whose AuthorizedKeysFile is the file the agent manages, the real agent
// binary running as that user against a local sync server, and helpers that run ssh and borg
// clients with keys made for the test. Nothing of the machine's own sshd or ~/.ssh is used.
// Needs root (to create the user and start sshd); every process it starts is bounded in time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/sync_server.h"

namespace ulvane::e2e {

// How a program run ended: its exit code (-1 when it was killed or never started), whether it
// ran into its time limit, and its standard output and error together.
struct Outcome {
  int code = -1;
  bool timed_out = false;
  std::string output;
  // "exit 2" or "timed out", then the output: for failure messages.
  std::string Describe() const;
};

// Runs `args` (args[0] looked up in PATH) with exactly the environment `env`, `input` on its
// standard input, in a process group of its own that is killed when `limit` passes.
Outcome RunBounded(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   std::chrono::seconds limit, const std::string& input = "");

// An SSH key pair made with ssh-keygen for the test.
struct Key {
  std::string name;
  std::string private_path;
  std::string public_text;  // the .pub file as written, comment and final LF included
};

// One repository of a desired state, with the keys that may reach it.
struct Repo {
  std::string directory;
  std::string state = "active";
  std::optional<int64_t> quota_bytes;
  struct Access {
    const Key* key;
    std::string access_mode;  // "normal" or "append_only"
  };
  std::vector<Access> keys;
};

class SshHost {
 public:
  SshHost();
  ~SshHost();  // stops the agent and sshd, removes the user and every file made
  SshHost(const SshHost&) = delete;
  SshHost& operator=(const SshHost&) = delete;

  // Creates the user and its home, an authorized_keys file holding one unrelated key line of the
  // host's own (`outside_key`, forced to echo `kOutsideMarker`, no restrictions), starts sshd,
  // the sync server and the agent. Returns the reason when something could not be set up.
  std::string Start();

  // Stops the agent with SIGTERM; returns its exit code (-1 when it had to be killed).
  int StopAgent();
  // Starts the agent again against the same server, as the storage user or, with `as_root`, as
  // root (an operator's mistake the agent must survive). Returns the reason when it cannot.
  std::string StartAgent(bool as_root);
  // Environment entries ("NAME=value") added to the agent's own from its next start on.
  void SetAgentEnv(std::vector<std::string> extra) { agent_env_ = std::move(extra); }

  // Makes a new ed25519 key pair.
  Key MakeKey(const std::string& name);

  // Serves a new desired state (the next version) and waits until the agent reports it applied.
  // Returns false, with the agent's log in `why`, when it does not within the time limit.
  bool Publish(const std::vector<Repo>& repositories, const std::vector<std::string>& destroy,
               std::string* why);

  // ssh to the test user with `key`; `extra` goes before the destination, `command` after it.
  Outcome Ssh(const Key& key, const std::vector<std::string>& extra,
              const std::vector<std::string>& command = {}, const std::string& input = "");
  // borg with BORG_RSH set to the ssh command of `key`.
  Outcome Borg(const Key& key, const std::vector<std::string>& args);

  // ssh://user@127.0.0.1:port/<repository root>/<directory>
  std::string RepoUrl(const std::string& directory) const;
  // The repository's directory on disk.
  std::string RepoPath(const std::string& directory) const { return repo_root_ + "/" + directory; }
  // A new directory holding one file of `bytes` random (incompressible) bytes.
  std::string MakeRandomData(const std::string& name, size_t bytes);

  const std::string& user() const { return user_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  int port() const { return port_; }
  const std::string& authorized_keys() const { return authorized_keys_; }
  const Key& outside_key() const { return outside_key_; }
  std::string AgentLog() const;
  std::string SshdLog() const;

  static constexpr const char* kOutsideMarker = "outside-line-still-works";

 private:
  std::string CreateUser();
  std::string StartSshd();
  std::string Launch(const std::string& binary, bool as_root);
  std::vector<std::string> SshBase(const Key& key) const;
  std::vector<std::string> ClientEnv() const;
  void RemoveUser();

  std::string dir_;  // everything lives below this directory
  std::string user_;
  bool user_created_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string home_;
  std::string repo_root_;
  std::string authorized_keys_;
  int port_ = 0;
  pid_t sshd_pid_ = -1;
  pid_t agent_pid_ = -1;
  std::vector<std::string> agent_env_;
  Key outside_key_;

  std::unique_ptr<testing::SyncServer> server_;
  std::mutex mu_;  // guards the served state; the server answers on its own thread
  int64_t version_ = 0;
  nlohmann::json desired_;
};

}  // namespace ulvane::e2e
