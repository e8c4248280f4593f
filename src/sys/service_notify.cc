#include "sys/service_notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace ulvane::sys {

void NotifyReady() {
  sd_notify(0, "READY=1");
}

void NotifyStatus(std::string_view status) {
  std::string message = "STATUS=";
  // One line: a newline would start another assignment in the protocol.
  for (const char c : status) message += (c == '\n' || c == '\r') ? ' ' : c;
  sd_notify(0, message.c_str());
}

void NotifyStopping() {
  sd_notify(0, "STOPPING=1");
}

}  // namespace ulvane::sys
