#include "api/types.h"

#include <fmt/format.h>

namespace ulvane::api {

std::string ApiError::Error() const {
  if (!Code.empty()) return Code + ": " + Message;
  return fmt::format("http {}", Status);
}

}  // namespace ulvane::api
