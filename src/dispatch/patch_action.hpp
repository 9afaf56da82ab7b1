#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dispatch/service_state.hpp"
#include "envelope/request.hpp"
#include "envelope/response.hpp"
#include "patch/file_swap.hpp"

namespace adapter {

// Answers "patch.apply": validates the payload in a fixed order, then applies the first
// search/replace block to the target file.
ResponseEnvelope handle_patch_apply(const ServiceState& service, RequestEnvelope&& request);

// The file a patch writes: its "target", when that is a text.
std::vector<std::string> patch_target_keys(const RequestEnvelope& request);

// Writes to standard error, once per process for each kind, what a write of `file` by `action`
// could not carry over from the file it replaced.
void report_not_carried_over(std::string_view action, const std::string& file,
                             const CarryOver& lost);

}  // namespace adapter
