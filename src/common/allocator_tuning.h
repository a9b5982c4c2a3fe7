#pragma once

namespace zenlow {

// Keeps freed memory of up to 32 MiB blocks in the allocator for reuse instead
// of returning it to the kernel at once. Every read answer needs several
// buffers of the file's size (content, base64, frame); fresh pages cost a
// fault each, which on some virtual machines is over ten times the cost of
// copying the page. Trade-off: the resident size stays near its peak.
void retain_freed_memory_for_reuse();

}  // namespace zenlow
