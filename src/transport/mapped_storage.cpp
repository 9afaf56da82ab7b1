#include "transport/mapped_storage.hpp"

#include <sys/mman.h>

#include <memory>
#include <utility>

namespace adapter {

namespace {

constexpr std::size_t k_page = 4096;
#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older kernels refuse it
#endif

}  // namespace

char* map_faulted_in(char* storage, std::size_t old_capacity, std::size_t capacity) {
  void* const made =
      storage == nullptr
          ? ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
          : ::mremap(storage, old_capacity, capacity, MREMAP_MAYMOVE);
  if (made == MAP_FAILED) return nullptr;
  char* const added = static_cast<char*>(made) + old_capacity;
  const std::size_t added_bytes = capacity - old_capacity;
  if (::madvise(added, added_bytes, MADV_POPULATE_WRITE) != 0) {
    // An older kernel: a write to each page faults it in all the same.
    for (std::size_t at = 0; at < added_bytes; at += k_page) {
      *static_cast<volatile char*>(added + at) = 0;
    }
  }
  return static_cast<char*>(made);
}

void unmap_off_loop(const ConnectionServices& services, char* storage, std::size_t capacity,
                    BudgetHold held) {
  if (services.run_blocking) {
    try {
      auto unmapped = std::make_shared<BudgetHold>(std::move(held));
      services.run_blocking(
          [storage, capacity, unmapped] {
            ::munmap(storage, capacity);
            unmapped->release();
          },
          TaskWeight::light, {});
      return;
    } catch (...) {
      // Short of memory to hand it over: unmapped here.
    }
  }
  ::munmap(storage, capacity);
}

}  // namespace adapter
