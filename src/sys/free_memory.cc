#include "sys/free_memory.h"

#include <malloc.h>

namespace ulvane::sys {

void ReturnFreeMemory() {
  // Whether anything was returned is of no use to the caller.
  (void)malloc_trim(0);
}

void ReturnLargeBlocksAtOnce() {
  // Setting the threshold also stops glibc from moving it; a refusal leaves the default.
  (void)mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

}  // namespace ulvane::sys
