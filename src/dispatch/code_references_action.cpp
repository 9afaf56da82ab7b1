/*
 * Checks the members of a code.references request, then has answer_tree walk the root with a
 * ReferenceScan that finds one identifier in each file and writes its occurrences as JSON items.
 * The pool's threads share that one scan, so its fields are const and its output goes only into
 * the part it is given. The handler supplies the text before the first item; answer_tree adds what
 * follows the last.
 */
#include "dispatch/code_references_action.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_writer.hpp"
#include "dispatch/code_payload.hpp"
#include "dispatch/code_tree_answer.hpp"
#include "syntax/java_search.hpp"
#include "syntax/java_syntax.hpp"

namespace adapter {

namespace {

// In the order of JavaReferenceKind, so that a kind's bit is its value.
constexpr std::array<std::string_view, 9> k_kind_names = {
    "declaration", "call", "new",  "method_reference", "supertype", "annotation",
    "import",      "type", "other"};

// Each occurrence as {"column","enclosing","kind","line","path","text"}.
class ReferenceScan final : public CodeFileScan {
 public:
  ReferenceScan(std::string name, std::uint64_t kinds) : name_(std::move(name)), kinds_(kinds) {}

  void scan(std::string_view path, std::string_view text, std::size_t most,
            ScannedPart& part) const override {
    // A filter may pass over occurrences, so the search cannot stop at `most` of them and takes up
    // to k_most_per_file instead. Without a filter a small `most` is enough: limit 5 asks for 6,
    // and stopping there is no reason to skip the file.
    const bool bounded = kinds_ != 0 || most > k_most_per_file;
    const JavaScanned<JavaReference> found =
        java_references_at_most(text, name_, bounded ? k_most_per_file : most);
    if (found.stopped && bounded) {
      part = too_many_part(path, "occurrences of the name");
      return;
    }
    if (found.records.empty()) return;
    JsonWriter writer(part.part);
    for (const JavaReference& reference : found.records) {
      // With only call wanted, kinds_ is 2: 2 >> 1 & 1 is 1 for call (value 1), and 2 >> 0 & 1 is
      // 0 for declaration.
      if (kinds_ != 0 && (kinds_ >> static_cast<unsigned>(reference.kind) & 1) == 0) continue;
      // A filtered search can find more wanted occurrences than `most`.
      if (part.item_ends.size() == most) break;
      writer.literal(R"(,{"column":)");
      writer.unsigned_number(reference.column);
      writer.literal(R"(,"enclosing":)");
      writer.string(reference.enclosing);
      writer.literal(R"(,"kind":)");
      writer.string(wire_name(reference.kind));
      writer.literal(R"(,"line":)");
      writer.unsigned_number(reference.line);
      writer.literal(R"(,"path":)");
      writer.string(path);
      writer.literal(R"(,"text":)");
      writer.string(reference.text);
      writer.literal("}");
      // A limit that falls inside this file cuts the part at one of these ends.
      part.item_ends.push_back(writer.size());
    }
  }

 private:
  const std::string name_;
  const std::uint64_t kinds_;  // bit per JavaReferenceKind; 0: every kind
};

}  // namespace

ResponseEnvelope handle_code_references(const ServiceState& service, RequestEnvelope&& request) {
  MemberReader members(request.payload);
  const std::string path = members.required_text("path");
  const std::string name = members.required_text("name");
  // The first fault is kept: a name that could not be read is not also judged as an identifier.
  if (!members.fault() && !is_java_identifier(name)) {
    members.refuse("name", "must be one identifier (a simple name, no dots)");
  }
  const std::uint64_t kinds = members.choices("kinds", k_kind_names).value_or(0);
  const std::optional<std::uint64_t> limit = members.optional_positive("limit");
  if (members.fault()) return refuse_member(std::move(request), *members.fault());

  std::string head;
  {
    JsonWriter writer(head);
    writer.literal(R"({"name":)");
    writer.string(name);
    writer.literal(R"(,"references":[)");
  }
  return answer_tree(service, std::move(request), path,
                     std::make_shared<const ReferenceScan>(name, kinds),
                     TreeDocument{std::move(head), ""}, limit);
}

}  // namespace adapter
