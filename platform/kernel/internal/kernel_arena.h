// Platform-internal: the kernel arena, one reserved range of address space backed by a memory file
// (memfd), from which the pool takes its pages. Pages are inaccessible until committed; released pages
// are made inaccessible again and their memory is given back to the system (a hole punched in the
// file), so that a stale access faults. Thread-safe. Not for system code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::karena {

inline constexpr std::size_t kPageSize = 4096;

// A range of `pages` pages of address space (inaccessible), or null when the arena is exhausted.
void* ReservePages(std::size_t pages);
// Returns a range to the arena for reuse (it must be inaccessible already).
void UnreservePages(void* start, std::size_t pages);
// Makes pages readable and writable; false when the system refuses.
bool Commit(void* start, std::size_t pages);
// Makes pages inaccessible and gives their memory back (they read as zero when committed again).
void Decommit(void* start, std::size_t pages);

} // namespace platform::karena
