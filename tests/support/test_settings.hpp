#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "files/walk_root.hpp"

// Shared by the tests only; nothing in the library includes this.
namespace adapter::testing_support {

// What the unit tests walk and remember with, where a test does not set its own: the service's
// defaults, written here because the engines take every bound from their caller.
inline constexpr std::uint64_t k_test_walk_bound = 1'000'000;
inline constexpr std::size_t k_test_registry_bytes = std::size_t{256} << 20;

// A root used as the test named it, relative to the working directory, with the tests' bound.
inline WalkRoot test_walk_root(std::string root) {
  return unconfined_walk_root(std::move(root), k_test_walk_bound);
}

}  // namespace adapter::testing_support
