#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "client/service_call.hpp"

namespace adapter {

// vexa_call's hints for a person at the command line, each one line for standard error (without
// the program's name): what an answer does not say, and what to do next after a failure. The
// answer itself is never changed.

// What to do next after a call that got no usable answer; nothing when there is no advice.
std::optional<std::string> next_step_after_failure(CallFailure failure);

// What to do next after an error answer of the service, for the errors that a new user meets.
std::optional<std::string> next_step_after_error(const ServiceAnswer& answer,
                                                 const JsonValue& payload);

// The action names of discovery documents (GET /methods, then GET /extensions), in their
// order; entries not in the documents' shape are skipped.
std::vector<std::string> action_names_of(std::string_view document);

// For an action that the service does not have: "did you mean" the nearest of `names`, or,
// when none is near, all of them.
std::string unknown_action_hint(std::string_view action, const std::vector<std::string>& names);

// Whether a patch.apply payload has blocks past the first, which the service leaves unread.
bool has_extra_patch_blocks(std::string_view action, const JsonValue& payload);

enum class EditAction { offered, not_offered };

// Members of the payload that the action does not read ("ignored: KEY (ACTION reads ...)"),
// or reads only as another type, and blocks past the first of a patch. Nothing for an action
// whose members are not known here. `code_edit` says whether the service offers code.edit,
// which takes several blocks.
std::vector<std::string> payload_hints(std::string_view action, const JsonValue& payload,
                                       EditAction code_edit);

}  // namespace adapter
