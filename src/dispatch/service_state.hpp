#pragma once

#include "dispatch/confinement.hpp"
#include "dispatch/warmed_up_flag.hpp"

namespace adapter {

// What the handlers share with one another for the life of the service. main owns every member
// and keeps it alive longer than any request; each is safe to use from any thread on its own.
struct ServiceState {
  WarmedUpFlag& warmed_up;
  const Confinement& confinement;
};

}  // namespace adapter
