// Turns SIGINT and SIGTERM into the cancellation of a Context for as long as an object lives.
#pragma once

#include "base/context.h"

namespace ulvane::sys {

// While it lives, the first SIGINT or SIGTERM cancels `ctx` and later ones are absorbed; neither
// ends the process. The destructor puts back the dispositions and the signal mask found at
// construction, so afterwards the two signals end the process again. Only one may exist at a
// time; `ctx` must outlive it. Construct and destroy on the main thread.
class StopSignals {
 public:
  explicit StopSignals(base::Context& ctx);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
};

}  // namespace ulvane::sys
