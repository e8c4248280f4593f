#pragma once

#include <string_view>

namespace ulvane::sys {

// Tells a service manager about readiness and status through the sd_notify protocol. Every call
// does nothing unless the manager set NOTIFY_SOCKET in the environment; failures are ignored, as
// the agent's work never depends on them.
void NotifyReady();
void NotifyStatus(std::string_view status);
void NotifyStopping();

}  // namespace ulvane::sys
