// The process entry: flags, usage, validation, signals, and the choice between one dry-run poll
// and the daemon loop.
#pragma once

#include <string>
#include <vector>

#include "base/writer.h"
#include "config/config.h"

namespace ulvane::cli {

// Runs the whole entry sequence with the arguments after the program name, the environment
// lookup and the two output streams, and returns the process exit code (0, 1 or 2).
int Run(const std::vector<std::string>& args, const config::EnvLookup& env, base::Writer& out,
        base::Writer& err);

// Writes the usage message.
void Usage(base::Writer& w);

}  // namespace ulvane::cli
