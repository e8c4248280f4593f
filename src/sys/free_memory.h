// Handing memory the allocator keeps free back to the system.
#pragma once

namespace ulvane::sys {

// Returns to the system the pages that the allocator holds free (malloc_trim). After a large
// answer has been decoded, applied and freed they would otherwise stay with the process, which
// then rests at its peak until the next large poll reuses them.
void ReturnFreeMemory();

// Has the allocator serve every block of 256 KiB or more from a mapping of its own, given back to
// the system as soon as it is freed. glibc otherwise raises that threshold once the first large
// block is freed, and the large buffers of later polls (an answer, the key changes of a large
// apply) come from the heap, which they leave fragmented: the process would rest above what it
// holds. Call once, before other threads start.
void ReturnLargeBlocksAtOnce();

}  // namespace ulvane::sys
