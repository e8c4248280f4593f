/*
 * Builds the error text of a failed sync from its server code and message, else from its HTTP
 * status.
 */
#include "api/types.h"

#include <fmt/format.h>

namespace ulvane::api {

std::string ApiError::Error() const {
  if (!code.empty()) return code + ": " + message;
  return fmt::format("http {}", status);
}

}  // namespace ulvane::api
