/*
 * Replaces the program's global operator new and delete with versions on the C allocator that can
 * fail on request. fail_allocation() arms a countdown for the calling thread, each allocation
 * there lowers it, and the one that brings it to zero throws std::bad_alloc. allocation_failed()
 * then tells whether that happened; real memory exhaustion does not set it.
 */
#include "support/failing_allocations.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace adapter::testing_support {

namespace {

thread_local std::size_t t_countdown = 0;
thread_local bool t_failed = false;

// With 3 asked for, two allocations pass (3 to 2 to 1) and the third throws. The counter is then
// 0, so later ones are let through, including those made while the exception is handled.
void fail_if_asked() {
  if (t_countdown > 0 && --t_countdown == 0) {
    t_failed = true;
    throw std::bad_alloc();
  }
}

}  // namespace

void* allocate(std::size_t size) {
  fail_if_asked();
  // malloc(0) may return null, which would look like exhausted memory, so one byte is asked for.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t align) {
  fail_if_asked();
  const auto alignment = static_cast<std::size_t>(align);
  // Rounds up to a multiple of the alignment: 100 bytes at 64 give 163 / 64 * 64 = 128, and 0
  // bytes give 64.
  const std::size_t rounded = (std::max<std::size_t>(size, 1) + alignment - 1) / alignment * alignment;
  if (void* memory = std::aligned_alloc(alignment, rounded)) return memory;
  throw std::bad_alloc();
}

// Counting starts with this thread's next allocation: 1 fails that one, 0 disarms.
void fail_allocation(std::size_t nth) {
  t_countdown = nth;
  t_failed = false;
}

bool allocation_failed() { return t_failed; }

}  // namespace adapter::testing_support

// Every form, so that each block is freed by the allocator it came from (a sanitizer's own
// forms would otherwise meet free() here).
using adapter::testing_support::allocate;
using adapter::testing_support::allocate_aligned;

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// This form must not throw, so a failure, asked for or real, becomes null.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t align) {
  return allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return allocate_aligned(size, align);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(size, align);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return allocate_aligned(size, align);
  } catch (...) {
    return nullptr;
  }
}
// free() takes blocks from both malloc() and aligned_alloc(), so the forms below can ignore size
// and alignment.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(memory);
}
