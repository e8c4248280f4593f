// A stand-in for the central server, for trying the agent on one machine: serves the sync
// endpoint from a desired-state file and prints the reports it receives. Not part of the agent.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/writer.h"

namespace ulvane::devserver {

struct Options {
  std::string token;            // the bearer token agents must present
  std::string desired_path;     // JSON file holding the desired state
  std::string repo_root;        // when set, replaces "repo_root" of the file
  std::string authorized_keys;  // when set, replaces "authorized_keys_path" of the file
  std::string report_path;      // when set, the last report is kept there
};

class DevServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  // `out` receives the human-readable lines (loaded versions, reports, warnings).
  DevServer(Options options, base::Writer& out);

  // Loads the desired state once; fails when the file cannot be read or is not a JSON object.
  [[nodiscard]] base::Status Start();

  // One sync exchange, without the HTTP around it. Thread-safe.
  Answer HandleSync(std::string_view authorization, std::string_view body);

  int64_t desired_version() const;

 private:
  // Re-reads the file; a changed content bumps the version. A broken file keeps the last good
  // state and is reported once per distinct content.
  [[nodiscard]] base::Status Reload();

  const Options options_;
  base::Writer& out_;
  mutable std::mutex mu_;
  std::string last_content_;
  std::string last_error_;
  nlohmann::json desired_;
  int64_t desired_version_ = 0;
  std::string reported_hash_;  // digest carried by the last full report
};

// "0 B", "512 B", "1.5 KiB", "12.3 GiB".
std::string HumanBytes(int64_t bytes);

// The observed state in readable lines.
std::string FormatReport(const nlohmann::json& observed, std::string_view digest);

}  // namespace ulvane::devserver
