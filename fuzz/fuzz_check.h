#pragma once

#include <cstdio>
#include <cstdlib>

// Stops the fuzzer with a readable reason when an invariant does not hold.
inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}
