#pragma once

// Inside transport only: mapped storage of long lines, made and given back on the pool. Mapping,
// growing, faulting in and unmapping take the process's address-space lock, which pool threads
// hold for milliseconds at a time as they build and free large trees; a loop that waited for it
// would hold up every connection it serves.

#include <cstddef>

#include "base/memory_budget.hpp"
#include "transport/services.hpp"

namespace adapter {

// Maps `capacity` bytes, or grows `storage` (mapped, of `old_capacity` bytes) to them, moved
// without a copy where it cannot grow in place, and faults the new pages in; nullptr when the
// system has no room. Blocks: for the pool.
char* map_faulted_in(char* storage, std::size_t old_capacity, std::size_t capacity);

// Unmaps `storage` on the pool through `services`, and gives `held` back once it is unmapped,
// for its pages are in memory until then. Unmaps it here when there is no pool, or no memory to
// hand it over.
void unmap_off_loop(const ConnectionServices& services, char* storage, std::size_t capacity,
                    BudgetHold held = {});

}  // namespace adapter
