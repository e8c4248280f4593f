// The one long-lived object of the process: remembers what was applied and observed, writes the
// log, and runs the polling loop.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/writer.h"
#include "config/config.h"

namespace ulvane::agent {

// The version fixed at build time, sent with every sync request and printed by --version.
inline constexpr std::string_view Version = ULVANE_VERSION;

class Agent;

// Makes the agent for `config`; `log` receives every log line and must outlive the agent.
std::unique_ptr<Agent> New(const config::Config& config, base::Writer& log);

class Agent {
 public:
  virtual ~Agent() = default;
  // The polling loop: polls at once, then on the jittered timer, until `ctx` is cancelled.
  // Always returns success.
  virtual base::Status Run(const base::Context& ctx) = 0;
  // One poll.
  virtual base::Status Poll(const base::Context& ctx) = 0;
};

}  // namespace ulvane::agent
