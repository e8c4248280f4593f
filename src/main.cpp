#include <cstdlib>
#include <string>
#include <vector>

#include "cli/run.h"
#include "sys/fd_writer.h"
#include "sys/free_memory.h"
#include "sys/journal_stream.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto env = [](std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return std::string(value != nullptr ? value : "");
  };
  ulvane::sys::ReturnLargeBlocksAtOnce();
  ulvane::sys::FdWriter out(1);
  // Straight into the journal, each line is filed under the severity its prefix names.
  ulvane::sys::LogWriter err(2, env("JOURNAL_STREAM"));
  return ulvane::cli::Run(args, env, out, err);
}
