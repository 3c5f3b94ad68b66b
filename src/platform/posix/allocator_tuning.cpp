/*
 * Sets glibc's mmap threshold to 64 MiB and its trim threshold to 128 MiB; on other C libraries it
 * does nothing.
 */
#include "platform/posix/allocator_tuning.h"

#include <malloc.h>

namespace px::platform {

void tuneAllocatorForLargeMessages() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
#endif
}

}  // namespace px::platform
