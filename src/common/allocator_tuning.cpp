#include "common/allocator_tuning.h"

#include <malloc.h>

namespace zenlow {

void retain_freed_memory_for_reuse() {
    // 32 MiB is the largest threshold glibc accepts; larger blocks still get
    // their own mapping and go back when freed.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

}  // namespace zenlow
