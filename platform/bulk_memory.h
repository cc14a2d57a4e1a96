// Memory for stores that fill by many megabytes in a burst, such as the
// events the runtime loop keeps during a deletion storm. A first touch of a
// page costs a fault, and on a virtual machine a fault costs microseconds:
// more than the loop's whole work on an event. So this memory comes from the
// system in blocks of 2 MiB that it may back with huge pages (one fault per
// block), and is handed out from them in order.
#pragma once

#include <cstddef>
#include <memory_resource>

namespace quellmark::platform {

// Shared by the whole process and safe from any thread. Memory handed out
// from a block is never given back to the system: put a pool above it that
// reuses what it frees. An allocation larger than half a block is mapped on
// its own and unmapped when freed. Throws std::bad_alloc when the system has
// no memory left, as every memory resource does.
std::pmr::memory_resource& bulk_memory();

}  // namespace quellmark::platform
