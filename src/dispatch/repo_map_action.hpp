#pragma once

#include <string>

#include "dispatch/service_state.hpp"
#include "envelope/request.hpp"
#include "envelope/response.hpp"
#include "index/static_index.hpp"

namespace adapter {

// Answers "repo.map": a fresh index of the root the payload names ("." when none), as the
// repository map document {"files","language","root"}, each file {"classes","methods","path"},
// each entry {"line","name","signature"}. The bytes are those the value tree's compact writer
// gives for the same document, written from the entries without building the tree; a map
// larger than the answer window is made as its client takes it.
ResponseEnvelope handle_repo_map(const ServiceState& service, RequestEnvelope&& request);

}  // namespace adapter
