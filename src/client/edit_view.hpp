#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace adapter {

// An answer of a tool that changes files (edit_files, undo_edit), as lines. Such a call cannot
// be sent again for a later page, so the bridge keeps the whole answer and shows it a page at a
// time: each page is the header line, then as many lines as the budget takes, each line adding
// its part to the page's structuredContent.
struct LongAnswer {
  struct Line {
    enum class Kind {
      file,  // a file's summary: its element of "files"
      diff,  // a line of a file's unified diff: part of its element of "diffs"
    };
    Kind kind = Kind::file;
    std::uint32_t file = 0;  // index into files
    std::string text;        // without its line feed
  };
  struct File {
    std::string path;  // absolute, as the agent gave it
    JsonValue summary;
  };

  std::string tool;                         // whose cursors page it
  std::uint32_t check = 0;                  // text_check of the arguments it answered
  std::string header;                       // the first line of every page, without its line feed
  JsonValue members = JsonValue::object();  // members of every page's structuredContent
  bool has_diffs = false;                   // whether pages have "diffs"
  std::vector<File> files;
  std::vector<Line> lines;
};

// One page of a LongAnswer from line `from`, within max_bytes of text and of structuredContent
// (a page holds at least one line, cut if it alone is too long). `cursor_for(next)` makes the
// cursor of the page after it, when there is one.
struct LongPage {
  std::string text;
  std::string structured_json;
  bool is_truncated = false;
};
LongPage render_long_page(const LongAnswer& answer, std::size_t from, std::size_t max_bytes,
                          const std::function<std::string(std::size_t next)>& cursor_for);

// What a code.edit answer (its data document) becomes for the agent: the header says whether
// it was a dry run, and the transaction to undo it with; per file a summary line and its diff.
Result<LongAnswer> edit_answer(const JsonValue& data);

// What a code.undo answer becomes.
Result<LongAnswer> undo_answer(const JsonValue& data);

// The lines of the file that a unified diff shows on its old side, by line number (from 1): its
// context and removed lines. For showing where a search text occurs, from a dry run's diff.
std::vector<std::pair<std::uint64_t, std::string>> old_side_lines(std::string_view diff);

// The text of a refused code.edit (ADAPTER_EDIT_AMBIGUOUS, ADAPTER_EDIT_MISS): which edit, why,
// the lines it found or the lines most like its search text, and what to do next, so that the
// agent can fix the edit in one more call. `occurrence_lines` are the old-side lines of a dry
// run that replaced every occurrence, when the bridge could make one; `edit_count` is the
// number of edits of the call, `match` the match it asked for.
std::string explain_edit_refusal(
    std::string_view code, const JsonValue& details,
    const std::vector<std::pair<std::uint64_t, std::string>>& occurrence_lines,
    std::size_t edit_count, std::string_view match);

}  // namespace adapter
