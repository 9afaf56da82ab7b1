#pragma once

#include "base/worker_pool.hpp"

namespace adapter::testing_support {

// One pool for every test that needs one, as the service has one for all its requests; a pool
// holds no state between tasks, so sharing it couples no two tests.
inline WorkerPool& test_worker_pool() {
  static WorkerPool pool(4);
  return pool;
}

}  // namespace adapter::testing_support
