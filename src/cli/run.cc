#include "cli/run.h"

#include <fmt/format.h>

#include "agent/agent.h"
#include "base/context.h"
#include "base/log_text.h"
#include "cli/flags.h"
#include "sys/signals.h"

namespace ulvane::cli {

void Usage(base::Writer& w) {
  w.Write(
      "ulvane-backup-agent \u2014 manage Borg repositories on behalf of an Ulvane server.\n"
      "\n"
      "Usage:\n"
      "  ulvane-backup-agent [flags]            run as a daemon, polling continuously\n"
      "  ulvane-backup-agent --dry-run          poll once, print what would change\n"
      "  ulvane-backup-agent --version          print the version\n"
      "\n"
      "Configuration comes from the environment (normally /etc/default/ulvane-backup-agent):\n"
      "  ULVANE_BACKUP_SERVER            base URL of the Ulvane server\n"
      "  ULVANE_BACKUP_TOKEN             per-host agent token\n"
      "  ULVANE_BACKUP_POLL_INTERVAL     time between polls (default 15s)\n"
      "  ULVANE_BACKUP_RESCAN_INTERVAL   time between full repository scans (default 10m)\n"
      "  ULVANE_BACKUP_TIMEOUT           HTTP timeout (default 30s)\n"
      "\n"
      "Flags:\n"
      "  --server, --token, --poll-interval, --dry-run, --version\n");
}

int Run(const std::vector<std::string>& args, const config::EnvLookup& env, base::Writer& out,
        base::Writer& err) {
  // Interval warnings come first, so they show even when help or the version is asked for.
  config::Config cfg = config::FromEnv(env, err);

  bool show_version = false;
  FlagSet flags(err, Usage);
  flags.String("server", &cfg.server, "Ulvane base URL (env ULVANE_BACKUP_SERVER)");
  flags.String("token", &cfg.token, "agent token (env ULVANE_BACKUP_TOKEN)");
  flags.Duration("poll-interval", &cfg.poll_interval, "seconds between polls");
  flags.Bool("dry-run", &cfg.dry_run, "poll once, print what would change, touch nothing");
  flags.Bool("version", &show_version, "print the version and exit");
  switch (flags.Parse(args)) {
    case ParseOutcome::kOk:
      break;
    case ParseOutcome::kHelp:
      return 0;
    case ParseOutcome::kError:
      return 2;
  }

  if (show_version) {
    out.Write(fmt::format("{}\n", agent::kVersion));
    return 0;
  }

  if (base::Status valid = cfg.Validate(); !valid) {
    err.WriteLine(base::Severity::kError, fmt::format("ulvane-backup-agent: {}\n", valid.error()));
    return 2;
  }

  base::Context ctx;
  base::Wakeup poll_now;
  // Declared after ctx and poll_now and before the agent: the signals are handed back to their
  // previous effect only after the agent is gone, and before what the handlers use. A dry run
  // polls once anyway, so there SIGHUP is only absorbed.
  sys::AgentSignals signals(ctx, cfg.dry_run ? nullptr : &poll_now);
  std::unique_ptr<agent::Agent> agent = agent::New(cfg, err);

  if (cfg.dry_run) {
    if (base::Status polled = agent->Poll(ctx); !polled) {
      err.WriteLine(base::Severity::kError, fmt::format("ulvane-backup-agent: {}\n",
                                                        base::LogText(polled.error().message())));
      return 1;
    }
    return 0;
  }
  if (base::Status ran = agent->Run(ctx, &poll_now); !ran) {
    // Run only returns once cancelled, and then without error; anything else is a fault that
    // must not pass for an orderly stop.
    err.WriteLine(base::Severity::kError,
                  fmt::format("ulvane-backup-agent: {}\n", base::LogText(ran.error().message())));
    return 1;
  }
  return 0;
}

}  // namespace ulvane::cli
