// libFuzzer target for code.edit's matching. The input is search TAB replace TAB content (the
// rest, any bytes), where the two characters \n, \r and \t stand for those bytes too, so that the
// case table's one-line seeds can hold several lines. Each edit is matched exactly and
// tolerantly and checked against plain references written here: the exact count against
// std::string_view::find, tolerant matching against exact wherever exact finds anything, every
// tolerant span against the search under its level's rule, no byte outside the spans changed,
// and the diff of the result consistent with it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/text.hpp"
#include "patch/edit_match.hpp"
#include "patch/unified_diff.hpp"

namespace {

using adapter::EditMatch;
using adapter::MatchLevel;
using adapter::MatchMode;
using adapter::MatchRefusal;
using adapter::Occurrences;

[[noreturn]] void finding(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

std::string unescaped(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[i + 1];
      if (next == 'n' || next == 'r' || next == 't') {
        out.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : '\t');
        ++i;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::uint64_t reference_count(std::string_view content, std::string_view search) {
  std::uint64_t count = 0;
  for (std::size_t at = content.find(search); at != std::string_view::npos;
       at = content.find(search, at + search.size())) {
    ++count;
  }
  return count;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

// The lines of `text` split at LF, each without a CR before the LF, each as `level` compares it.
std::vector<std::string> compared_lines(std::string_view text, MatchLevel level) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t feed = text.find('\n', begin);
    std::string line(
        text.substr(begin, feed == std::string_view::npos ? std::string_view::npos : feed - begin));
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') line.pop_back();
    if (level != MatchLevel::line_endings) {
      while (!line.empty() && is_blank(line.back())) line.pop_back();
    }
    if (level == MatchLevel::indentation) {
      std::size_t n = 0;
      while (n < line.size() && is_blank(line[n])) ++n;
      line.erase(0, n);
    }
    lines.push_back(std::move(line));
    if (feed == std::string_view::npos) return lines;
    begin = feed + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = unescaped(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::size_t tab1 = input.find('\t');
  if (tab1 == std::string::npos) return -1;
  const std::size_t tab2 = input.find('\t', tab1 + 1);
  if (tab2 == std::string::npos) return -1;
  const std::string search = input.substr(0, tab1);
  const std::string replace = input.substr(tab1 + 1, tab2 - tab1 - 1);
  const std::string content = input.substr(tab2 + 1);
  if (search.empty()) return -1;  // refused before matching

  const Occurrences all{1, true};
  const auto exact = adapter::match_edit(content, search, replace, all, MatchMode::exact);
  const auto tolerant = adapter::match_edit(content, search, replace, all, MatchMode::tolerant);
  const std::uint64_t count = reference_count(content, search);
  if (count > 0) {
    const auto* found = std::get_if<EditMatch>(&exact);
    const auto* also = std::get_if<EditMatch>(&tolerant);
    if (found == nullptr || also == nullptr) finding("an occurrence was not found");
    if (found->spans.size() != count) finding("wrong count of occurrences");
    if (also->level != MatchLevel::exact || also->spans.size() != count) {
      finding("tolerant matching differs from exact where exact finds something");
    }
    if (adapter::apply_spans(content, found->spans) != adapter::apply_spans(content, also->spans)) {
      finding("tolerant result differs from exact");
    }
    return 0;
  }
  if (!std::holds_alternative<MatchRefusal>(exact)) finding("exact found what find did not");
  const auto* found = std::get_if<EditMatch>(&tolerant);
  if (found == nullptr) return 0;
  if (found->level == MatchLevel::exact || found->spans.size() != 1) {
    finding("a tolerant match that is not one tolerant span");
  }
  const adapter::Span& span = found->spans.front();
  if (span.begin > span.end || span.end > content.size()) finding("span outside the content");
  const std::string_view matched =
      std::string_view(content).substr(span.begin, span.end - span.begin);
  std::vector<std::string> wanted = compared_lines(search, found->level);
  std::vector<std::string> got = compared_lines(matched, found->level);
  if (found->level == MatchLevel::line_endings) {
    // The first and last lines may be parts of the file's lines: compared as they stand.
    if (wanted != got) finding("line-ending match is not the search", matched);
  } else {
    if (wanted.size() > 1 && wanted.back().empty()) wanted.pop_back();
    if (got.size() > 1 && got.back().empty()) got.pop_back();
    if (wanted != got) finding("whole-line match is not the search", matched);
  }
  const std::string result = adapter::apply_spans(content, found->spans);
  if (result.compare(0, span.begin, content, 0, span.begin) != 0 ||
      result.compare(result.size() - (content.size() - span.end), std::string::npos, content,
                     span.end, std::string::npos) != 0) {
    finding("a byte outside the span changed");
  }
  if (adapter::is_valid_utf8(content) && adapter::is_valid_utf8(replace) &&
      !adapter::is_valid_utf8(result)) {
    finding("the result is not UTF-8");
  }
  adapter::EditedText edited(content);
  edited.apply(found->spans);
  if (edited.text() != result) finding("the edited text differs from the result");
  const adapter::FileDiff diff = adapter::unified_diff(edited, "A.java");
  if (diff.text.empty() != (result == content)) finding("a diff for equal texts, or none");
  return 0;
}
