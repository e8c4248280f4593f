// The agent's configuration: environment variables, the interval rule, validation and the
// redacted one-line summary.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/writer.h"

namespace ulvane::config {

// Returns the value of an environment variable, or "" when it is unset.
using EnvLookup = std::function<std::string(std::string_view name)>;

struct Config {
  std::string server;
  std::string token;
  base::Duration poll_interval{};
  base::Duration rescan_interval{};
  base::Duration timeout{};
  bool dry_run = false;
  // Where the metrics for node_exporter's textfile collector go after every poll; "" writes none.
  std::string metrics_file{};  // braced: may be left out of a designated initializer
  // How long a destroyed repository waits in the trash folder before it is removed for good;
  // zero: destroying removes at once.
  base::Duration destroy_delay{};

  // No error when the configuration is usable.
  [[nodiscard]] base::Status Validate() const;
  // "server=... token=<redacted> poll=15s rescan=10m0s timeout=30s dry-run=false", a password
  // in the server URL shown as "***", then " destroy-delay=168h0m0s" when a destroy delay is set
  // and " metrics=<path>" when a metrics file is set.
  std::string Redacted() const;
};

// Builds the configuration from the environment; warnings about unusable intervals go to `warn`.
// ULVANE_BACKUP_DESTROY_DELAY follows the interval rule with no delay as its fallback, except that
// a zero ("0", "0s", "0h") is no delay without a warning.
Config FromEnv(const EnvLookup& lookup, base::Writer& warn);

// "(unset)", "(set)" or the first 12 bytes and "…".
std::string Redact(std::string_view token);

// The interval rule: the parsed interval, or `fallback` (with a warning line on `warn` unless the
// trimmed text is empty).
base::Duration ParseInterval(std::string_view text, base::Duration fallback, base::Writer& warn);

}  // namespace ulvane::config
