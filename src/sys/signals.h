// The signal dispositions the agent runs under, for as long as an object lives.
#pragma once

#include "base/context.h"

namespace ulvane::sys {

// While it lives, none of these signals ends the process:
// - the first SIGINT or SIGTERM cancels `stop`; later ones are absorbed;
// - SIGHUP asks for a poll now: each one wakes `poll_now`, or is absorbed when that is null;
// - SIGPIPE is ignored: writing the log to a closed pipe then fails like any other write, and
//   those failures are ignored.
// The four are unblocked meanwhile. The destructor puts back the dispositions and the signal
// mask found at construction, so afterwards the signals have their previous effect again. Only
// one may exist at a time; `stop` and `poll_now` must outlive it. Construct and destroy on the
// main thread.
class AgentSignals {
 public:
  AgentSignals(base::Context& stop, base::Wakeup* poll_now);
  ~AgentSignals();
  AgentSignals(const AgentSignals&) = delete;
  AgentSignals& operator=(const AgentSignals&) = delete;
};

}  // namespace ulvane::sys
