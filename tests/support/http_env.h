#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ulvane::testing {

// Sets and unsets environment variables for one test and puts every one back as it was on
// destruction. Not for use while another thread reads the environment.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

 private:
  void Remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace ulvane::testing
