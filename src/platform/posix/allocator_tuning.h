// Process-wide allocator settings for programs that move multi-megabyte messages.
#pragma once

namespace px::platform {

// Keeps freed large blocks in the heap instead of returning them to the system
// after each message: with the default settings every 8 MiB screen or file
// message is mapped, page-faulted and unmapped again, which costs far more than
// the copy itself. Call once at the start of main.
void tuneAllocatorForLargeMessages();

}  // namespace px::platform
