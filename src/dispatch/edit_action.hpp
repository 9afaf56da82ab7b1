#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "dispatch/service_state.hpp"
#include "envelope/request.hpp"
#include "envelope/response.hpp"
#include "patch/edit_match.hpp"

namespace adapter {

// A code.edit payload as its members say, each of the type it must have.
struct EditPayload {
  struct Edit {
    std::string file;
    std::string search;
    std::string replace;
    Occurrences occurrences;
  };
  std::vector<Edit> edits;
  bool dry_run = false;
  MatchMode mode = MatchMode::exact;
};

// A member of the wrong type, or missing where it is required: its name as the client wrote
// its path ("edits[2].occurrences") and what it must be.
struct MemberFault {
  std::string member;
  std::string text;  // the whole sentence, member first
};

inline constexpr std::size_t k_most_edits = 4096;

// Reads a code.edit payload; the first faulty member, in the order the members are listed in
// the guide and the edits are given, is the refusal.
std::variant<EditPayload, MemberFault> decode_edit_payload(const JsonValue& payload);

// Answers "code.edit": every edit checked first, then all written or none.
ResponseEnvelope handle_code_edit(const ServiceState& service, RequestEnvelope&& request);

// The files an edit writes: each edit's "file" that is a text. A dry run writes nothing, but
// is answered from the files as a commit would leave them, so it waits for commits too.
std::vector<std::string> edit_file_keys(const RequestEnvelope& request);

// Answers "code.undo": puts back the files of a committed code.edit.
ResponseEnvelope handle_code_undo(const ServiceState& service, RequestEnvelope&& request);

}  // namespace adapter
