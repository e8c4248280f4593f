// Runs one recursive removal, for tests that need it in a separate process under strace:
// remove_tree <path>. Exit 0 on success; 1 with the error on standard error.
#include <cstdio>

#include "sys/remove_tree.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: remove_tree <path>\n");
    return 2;
  }
  if (auto removed = ulvane::sys::RemoveTree(argv[1]); !removed) {
    std::fprintf(stderr, "%s\n", removed.error().message().c_str());
    return 1;
  }
  return 0;
}
