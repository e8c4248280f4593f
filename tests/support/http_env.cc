/*
 * Tracks environment changes for one test so the destructor can undo them. Set and Unset first
 * record each name's value as it was.
 */
#include "support/http_env.h"

#include <algorithm>
#include <cstdlib>

namespace ulvane::testing {

ScopedEnv::~ScopedEnv() {
  // Walking the saved names in reverse restores them in the opposite order from how they were
  // first recorded.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::Remember(const std::string& name) {
  // Only the first change to a name is remembered, so after several Set calls the destructor still
  // restores the value from before the test.
  if (std::any_of(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == name; })) {
    return;
  }
  const char* value = std::getenv(name.c_str());
  saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  Remember(name);
  setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset(const std::string& name) {
  Remember(name);
  unsetenv(name.c_str());
}

}  // namespace ulvane::testing
