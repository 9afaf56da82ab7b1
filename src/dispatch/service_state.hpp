#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "base/descriptor_allowance.hpp"
#include "base/memory_budget.hpp"
#include "base/worker_pool.hpp"
#include "dispatch/confinement.hpp"
#include "dispatch/warmed_up_flag.hpp"
#include "files/walk_root.hpp"
#include "patch/search_replace.hpp"
#include "warmup/registry.hpp"

namespace adapter {

// What the handlers share with one another for the life of the service. main owns every member
// and keeps it alive longer than any request; each is safe to use from any thread on its own.
struct ServiceState {
  WarmedUpFlag& warmed_up;
  const Confinement& confinement;
  WarmupSnapshot& warmup_snapshot;
  PatchLocks& patch_locks;
  // Runs the blocking requests and spreads the index's reading over its threads.
  WorkerPool& pool;
  // The bytes that requests in progress hold, shared with the transport's lines and answers.
  MemoryBudget& budget;
  // The most of a large answer (a map) that is made before it is sent; the rest is made as its
  // client takes it. 0: answers are made whole. For a request's handler, the room set aside
  // for its answer's first window.
  std::size_t answer_window;
  // How many entries a walk may visit in directories it has reached before.
  std::uint64_t walk_bound;
  // The directory descriptors that walks may keep open together: a share of those the listener
  // keeps for files, so that walks never use up what connections and patches need.
  DescriptorAllowance& walk_descriptors;
};

// Where a request's walk starts, with the service's bounds on it: its entries, its list's
// memory (the budget) and its descriptors.
inline WalkRoot walk_root_of(const ServiceState& service, std::string text, Place place) {
  return WalkRoot{std::move(text), std::move(place), service.walk_bound, &service.budget,
                  &service.walk_descriptors};
}

}  // namespace adapter
