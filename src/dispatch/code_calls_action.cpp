/*
 * Finds call sites by name in the files under a path and answers them as one list. The handler
 * checks the request's members first, then gives a CallScan to answer_tree, which combines what
 * the scan makes of each file. A scan appends its entries to the file's part and notes where each
 * one ends, so that the text can be divided between entries.
 */
#include "dispatch/code_calls_action.hpp"

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json_writer.hpp"
#include "dispatch/code_payload.hpp"
#include "dispatch/code_tree_answer.hpp"
#include "syntax/java_ranking.hpp"
#include "syntax/java_search.hpp"
#include "syntax/java_syntax.hpp"

namespace adapter {

namespace {

// The values are indexes into the names below, and the handler casts the chosen index to this
// type, so both must keep the same order: "callees" is index 1.
enum class Direction : std::size_t { callers, callees };
constexpr std::array<std::string_view, 2> k_direction_names = {"callers", "callees"};

// Each site as {"callee","caller","column","kind","line","path","text"}.
class CallScan final : public CodeFileScan {
 public:
  CallScan(std::string name, Direction direction) : name_(std::move(name)), direction_(direction) {}

  void scan(std::string_view path, std::string_view text, std::size_t most,
            ScannedPart& part) const override {
    const JavaScanned<JavaCall> found = direction_ == Direction::callers
                                            ? java_callers_at_most(text, name_, k_most_per_file)
                                            : java_callees_at_most(text, name_, k_most_per_file);
    // A file past the per-file bound gives none of its sites, only a part saying what there was
    // too much of, so a cut list is not taken for a full one.
    if (found.stopped) {
      part = too_many_part(path, direction_ == Direction::callers ? "occurrences of the name"
                                                                  : "declarations or call sites");
      return;
    }
    if (found.records.empty()) return;
    JsonWriter writer(part.part);
    for (const JavaCall& call : found.records) {
      // `most` limits what is written, not what is searched: with 5 sites found and `most` at 2,
      // the first two are written.
      if (part.item_ends.size() == most) break;
      // Even the first entry begins with a comma, so that the entries of several files can follow
      // one another directly.
      writer.literal(R"(,{"callee":)");
      writer.string(call.callee);
      writer.literal(R"(,"caller":)");
      writer.string(call.caller);
      writer.literal(R"(,"column":)");
      writer.unsigned_number(call.column);
      writer.literal(R"(,"kind":)");
      writer.string(wire_name(call.kind));
      writer.literal(R"(,"line":)");
      writer.unsigned_number(call.line);
      writer.literal(R"(,"path":)");
      writer.string(path);
      writer.literal(R"(,"text":)");
      writer.string(call.text);
      writer.literal("}");
      // The offset just past the entry: entries of 120 and 95 bytes give 120 and 215.
      part.item_ends.push_back(writer.size());
    }
  }

 private:
  const std::string name_;
  const Direction direction_;
};

}  // namespace

ResponseEnvelope handle_code_calls(const ServiceState& service, RequestEnvelope&& request) {
  MemberReader members(request.payload);
  const std::string path = members.required_text("path");
  const std::string name = members.required_text("name");
  // Skipped after an earlier fault, when `name` may not have been read. For a qualified name, only
  // its simple name has to be an identifier.
  if (!members.fault() && !is_java_identifier(simple_name_of(name))) {
    members.refuse("name", "must be a method's name or its qualified name");
  }
  const std::optional<std::size_t> direction = members.choice("direction", k_direction_names, true);
  // Past this check `direction` holds a value, which the dereference below relies on.
  if (members.fault()) return refuse_member(std::move(request), *members.fault());
  return answer_tree(service, std::move(request), path,
                     std::make_shared<const CallScan>(name, static_cast<Direction>(*direction)),
                     TreeDocument{R"({"calls":[)", R"(,"resolution":"name")", false}, std::nullopt);
}

}  // namespace adapter
