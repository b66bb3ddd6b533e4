// Platform-internal: the kernel's address range. All pool memory lies in one reserved arena backed by a
// memory file, so that user-address checks can refuse kernel addresses and the memory manager can map
// pool pages a second time into a simulated process (a user view). Not for system code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::kmem {

// True when p is null, when [p, p + length) wraps, or when any byte of it lies in the kernel arena.
bool IsKernelAddress(const void* p, std::size_t length);

// The memory file and the file offset of the page that holds kernel address p; false outside the arena.
bool FindBacking(const void* p, int* fd, std::uint64_t* offset);

} // namespace platform::kmem
