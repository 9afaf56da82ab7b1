/*
 * Checks a code.search request, compiles its pattern once and has answer_tree run it over the
 * files under the root through a SearchScan. The pool's threads share that one scan, whose pattern
 * and region are const, and each call writes only to the part it is given. Faults in the members
 * are answered before the pattern is compiled, and a pattern that does not compile is answered
 * before the walk starts.
 */
#include "dispatch/code_search_action.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_writer.hpp"
#include "dispatch/code_payload.hpp"
#include "dispatch/code_tree_answer.hpp"
#include "syntax/java_search.hpp"

namespace adapter {

namespace {

// Why a file whose search would read its bytes many times over is skipped.
constexpr std::string_view k_gave_up =
    "search stopped: this pattern would read the file over and over to keep to the regions wanted";

// In the order of SearchRegion.
constexpr std::array<std::string_view, 4> k_region_names = {"code", "comments", "strings", "any"};

// Each matching line as {"column","enclosing","in","line","path","text"}.
class SearchScan final : public CodeFileScan {
 public:
  SearchScan(JavaSearchPattern pattern, SearchRegion region)
      : pattern_(std::move(pattern)), region_(region) {}

  void scan(std::string_view path, std::string_view text, std::size_t most,
            ScannedPart& part) const override {
    // One match past the bound is asked for, so that the count shows there were too many: without
    // a limit 20,001 are sought, and finding them all skips the file. With limit 5 `most` is 6,
    // and the bound is out of reach.
    const JavaSearchResult found =
        java_search(text, pattern_, region_, std::min(most, k_most_per_file + 1));
    // Matches found before the search gave up are dropped, so the file is named as skipped and not
    // also answered in part.
    if (found.gave_up) {
      part = skipped_part(ScannedFile{path, {}, k_gave_up});
      return;
    }
    if (found.matches.size() > k_most_per_file) {
      part = too_many_part(path, "matching lines");
      return;
    }
    // A part with no item ends is passed over when the answer is put together.
    if (found.matches.empty()) return;
    JsonWriter writer(part.part);
    for (const JavaSearchMatch& match : found.matches) {
      writer.literal(R"(,{"column":)");
      writer.unsigned_number(match.column);
      writer.literal(R"(,"enclosing":)");
      writer.string(match.enclosing);
      writer.literal(R"(,"in":)");
      writer.string(wire_name(match.region));
      writer.literal(R"(,"line":)");
      writer.unsigned_number(match.line);
      writer.literal(R"(,"path":)");
      writer.string(path);
      writer.literal(R"(,"text":)");
      writer.string(match.text);
      writer.literal("}");
      part.item_ends.push_back(writer.size());
    }
  }

 private:
  const JavaSearchPattern pattern_;
  const SearchRegion region_;
};

}  // namespace

ResponseEnvelope handle_code_search(const ServiceState& service, RequestEnvelope&& request) {
  MemberReader members(request.payload);
  const std::string path = members.required_text("path");
  const std::string pattern = members.required_text("pattern");
  if (pattern.find('\n') != std::string::npos) {
    members.refuse("pattern", "must not hold a line feed (a match lies within one line)");
  }
  const bool regex = members.optional_flag("regex").value_or(false);
  // The index of the chosen name is cast to the enum, so the two must keep one order; 3 is "any",
  // taken when the member is absent.
  const auto region = static_cast<SearchRegion>(
      members.choice("in", k_region_names, false).value_or(std::size_t{3}));
  const bool case_sensitive = members.optional_flag("case_sensitive").value_or(true);
  const std::optional<std::uint64_t> limit = members.optional_positive("limit");
  if (members.fault()) return refuse_member(std::move(request), *members.fault());

  Result<JavaSearchPattern> compiled =
      JavaSearchPattern::compile(pattern, regex ? SearchSyntax::regex : SearchSyntax::literal,
                                 case_sensitive ? LetterCase::sensitive : LetterCase::insensitive);
  if (!compiled) {
    // No fault was held up to here, so the one recorded now is the one the next line reads back.
    members.refuse("pattern", "must be a valid RE2 expression: " + compiled.error());
    return refuse_member(std::move(request), *members.fault());
  }
  return answer_tree(service, std::move(request), path,
                     std::make_shared<const SearchScan>(std::move(*compiled), region),
                     TreeDocument{R"({"matches":[)", ""}, limit);
}

}  // namespace adapter
