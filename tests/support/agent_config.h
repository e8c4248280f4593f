#pragma once

#include <chrono>
#include <string>

#include "config/config.h"

namespace ulvane::testing {

// The configuration agent tests start from: a poll every 15 s, a rescan every 10 min, a 5 s
// time-out; a test changes what its case is about.
inline config::Config AgentTestConfig(const std::string& server) {
  using namespace std::chrono_literals;
  return config::Config{
      .server = server,
      .token = "secret-token-for-tests",
      .poll_interval = 15s,
      .rescan_interval = 10min,
      .timeout = 5s,
      .dry_run = false,
  };
}

}  // namespace ulvane::testing
