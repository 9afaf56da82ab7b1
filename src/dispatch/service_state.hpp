#pragma once

#include "base/worker_pool.hpp"
#include "dispatch/confinement.hpp"
#include "dispatch/warmed_up_flag.hpp"
#include "patch/search_replace.hpp"
#include "warmup/registry.hpp"

namespace adapter {

// What the handlers share with one another for the life of the service. main owns every member
// and keeps it alive longer than any request; each is safe to use from any thread on its own.
struct ServiceState {
  WarmedUpFlag& warmed_up;
  const Confinement& confinement;
  WarmupSnapshot& registry;
  PatchLocks& patch_locks;
  // Runs the blocking requests and spreads the index's reading over its threads.
  WorkerPool& pool;
};

}  // namespace adapter
