#include "support/failing_allocations.hpp"

#include <cstdlib>
#include <new>

namespace adapter::testing_support {

namespace {

thread_local std::size_t t_countdown = 0;
thread_local bool t_failed = false;

void* allocate(std::size_t size) {
  if (t_countdown > 0 && --t_countdown == 0) {
    t_failed = true;
    throw std::bad_alloc();
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void fail_allocation(std::size_t nth) {
  t_countdown = nth;
  t_failed = false;
}

bool allocation_failed() { return t_failed; }

}  // namespace adapter::testing_support

void* operator new(std::size_t size) { return adapter::testing_support::allocate(size); }
void* operator new[](std::size_t size) { return adapter::testing_support::allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
