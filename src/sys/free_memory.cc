#include "sys/free_memory.h"

#include <malloc.h>

namespace ulvane::sys {

void ReturnFreeMemory() {
  // Whether anything was returned is of no use to the caller.
  (void)malloc_trim(0);
}

}  // namespace ulvane::sys
