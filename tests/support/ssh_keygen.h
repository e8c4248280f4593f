// Real OpenSSH keys for tests, made and fingerprinted by ssh-keygen itself, so that what the agent
// prints about a key is checked against the tool an operator would compare it with.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/spawn.h"
#include "support/temp_dir.h"

namespace ulvane::testing {

// The fingerprint `ssh-keygen -l -f <path>` prints (its second field, "SHA256:..."), or nothing
// when ssh-keygen refuses the file.
inline std::optional<std::string> SshKeygenFingerprint(const std::string& path) {
  const std::string output = path + ".fingerprint";
  const ProgramExit exit = RunProgram({"ssh-keygen", "-l", "-f", path}, output);
  if (!exit.started || exit.code != 0) return std::nullopt;
  std::istringstream fields(ReadFile(output));
  std::string bits, fingerprint;
  if (!(fields >> bits >> fingerprint)) return std::nullopt;
  return fingerprint;
}

struct SshKey {
  std::string public_key;   // "<type> <blob> <comment>", without the LF
  std::string fingerprint;  // as `ssh-keygen -l` prints it
};

// A new key pair in `directory` under `name`, made with `ssh-keygen -t <type...>`, for example
// {"ecdsa", "-b", "384"}. Fails the current test when ssh-keygen does.
inline SshKey MakeSshKey(const std::string& directory, const std::string& name,
                         const std::vector<std::string>& type) {
  const std::string path = directory + "/" + name;
  std::vector<std::string> args = {"ssh-keygen", "-q", "-N", "", "-C", name + "@test", "-t"};
  args.insert(args.end(), type.begin(), type.end());
  args.insert(args.end(), {"-f", path});
  const ProgramExit exit = RunProgram(args, path + ".log");
  EXPECT_EQ(exit.code, 0) << "ssh-keygen failed for " << name;
  SshKey key;
  key.public_key = ReadFile(path + ".pub");
  while (!key.public_key.empty() && key.public_key.back() == '\n') key.public_key.pop_back();
  key.fingerprint = SshKeygenFingerprint(path + ".pub").value_or("ssh-keygen -l failed");
  return key;
}

}  // namespace ulvane::testing
