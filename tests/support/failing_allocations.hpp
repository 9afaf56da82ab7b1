#pragma once

#include <cstddef>
#include <new>

namespace adapter::testing_support {

// Makes one allocation of the calling thread fail, for tests that a failure for want of memory
// costs only the work at hand. The test binary replaces the global operator new for this; every
// other allocation goes to malloc as usual (so under a sanitizer only the check that new and
// delete match is lost).
//
// The `nth` throwing allocation from now on, on this thread, throws std::bad_alloc; 0 fails none.
void fail_allocation(std::size_t nth);
// Whether the allocation asked for has failed since.
bool allocation_failed();

// What the test binary's operator new calls.
void* allocate(std::size_t size);
void* allocate_aligned(std::size_t size, std::align_val_t align);

}  // namespace adapter::testing_support
