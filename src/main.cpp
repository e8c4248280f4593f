#include <cstdlib>
#include <string>
#include <vector>

#include "cli/run.h"
#include "sys/fd_writer.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ulvane::sys::FdWriter out(1);
  ulvane::sys::FdWriter err(2);
  auto env = [](std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return std::string(value != nullptr ? value : "");
  };
  return ulvane::cli::run(args, env, out, err);
}
