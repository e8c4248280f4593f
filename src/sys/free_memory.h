// Handing memory the allocator keeps free back to the system.
#pragma once

namespace ulvane::sys {

// Returns to the system the pages that the allocator holds free (malloc_trim). After a large
// answer has been decoded, applied and freed they would otherwise stay with the process, which
// then rests at its peak until the next large poll reuses them.
void ReturnFreeMemory();

}  // namespace ulvane::sys
