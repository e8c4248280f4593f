#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz_check.h"

// A new directory of the fuzzer's own, on a memory file system when there is one (every run writes
// files), named after `name`. The fuzzer removes it at exit; a broken invariant leaves it with the
// file that broke it.
inline std::string MakeWorkDirectory(const std::string& name) {
  std::string base = "/dev/shm";
  if (::access(base.c_str(), W_OK) != 0) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  std::string pattern = base + "/" + name + ".XXXXXX";
  Check(::mkdtemp(pattern.data()) != nullptr, "a work directory can be made");
  return pattern;
}
