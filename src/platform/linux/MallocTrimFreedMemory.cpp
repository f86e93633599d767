#include "platform/FreedMemory.h"

#include <malloc.h>

namespace kelpa {

void returnFreedMemory() {
    // Every arena, not only the calling thread's: the pass ran on a pool thread.
    malloc_trim(0);
}

}  // namespace kelpa
