#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/descriptor_allowance.hpp"
#include "base/memory_budget.hpp"
#include "files/beneath.hpp"

namespace adapter {

// The failure of a walk that passed `bound`.
inline std::string walk_bound_text(std::uint64_t bound) {
  return "walk stopped: directories reached again through links passed " + std::to_string(bound) +
         " entries (VEXA_ADAPTER_WALK_ENTRIES)";
}

// What a walk starts from.
struct WalkRoot {
  std::string text;  // as the client gave it: what answers and failures name
  Place place;       // where it is opened
  // How many entries the walk may visit in directories it has reached before. Links can make a
  // small tree reach the same directories exponentially often (a chain of directories each
  // holding two links to the next); a tree that no link or mount makes a walk see twice is
  // never stopped, however large.
  std::uint64_t bound;
  // What the walk's file list counts against, as it grows; none: it is not counted.
  MemoryBudget* budget = nullptr;
  // The directory descriptors that every walk may keep open together beyond the few each
  // works with (DirectoryChain); none: each walk keeps only to its own bound.
  DescriptorAllowance* descriptors = nullptr;
};

// A root used as the client named it, relative to the working directory.
inline WalkRoot unconfined_walk_root(std::string text, std::uint64_t bound) {
  Place place{nullptr, text};
  return WalkRoot{std::move(text), std::move(place), bound};
}

}  // namespace adapter
