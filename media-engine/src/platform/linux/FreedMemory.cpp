#include "core/FreedMemory.h"

#include <malloc.h>

namespace tolvan {

// Setting the threshold also stops glibc from moving it.
void giveLargeBlocksBackAtOnce() { mallopt(M_MMAP_THRESHOLD, 1 << 20); }

// glibc's malloc_trim visits every arena, not only the main one, and gives
// back each whole free page inside it, not only the arena's free end.
void returnFreedMemory() { malloc_trim(0); }

}  // namespace tolvan
