#include "client/edit_view.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "client/map_view.hpp"

namespace adapter {

namespace {

// A file's summary lists this many of its changed ranges and of its edits; it counts the rest.
constexpr std::size_t k_listed_ranges = 20;
constexpr std::size_t k_listed_edits = 20;
// Room on a page for its footer (a cursor is about a hundred bytes) and the paging members.
constexpr std::size_t k_page_reserve = 400;
// Lines of a file shown in a refusal are cut here: the one an occurrence begins on, which the
// agent may copy, and the lines around it, which only place it.
constexpr std::size_t k_shown_line_bytes = 2048;
constexpr std::size_t k_context_line_bytes = 240;

std::string number(std::uint64_t value) { return std::to_string(value); }

std::string plural(std::uint64_t count, std::string_view one, std::string_view many) {
  return number(count) + " " + std::string(count == 1 ? one : many);
}

// Cut at a character boundary, at most `bytes` long.
std::string_view utf8_prefix(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t cut = bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string shown_line(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  return std::string(utf8_prefix(text, bytes)) + "… (" + number(text.size() - bytes) +
         " more bytes on this line)";
}

const std::string* text_of(const JsonValue& object, std::string_view key) {
  const JsonValue* member = object.find(key);
  return member == nullptr ? nullptr : member->if_string();
}

std::optional<std::uint64_t> count_of(const JsonValue& object, std::string_view key) {
  const JsonValue* member = object.find(key);
  if (member == nullptr || member->if_unsigned() == nullptr) return std::nullopt;
  return *member->if_unsigned();
}

const JsonValue::Array* array_of(const JsonValue& object, std::string_view key) {
  const JsonValue* member = object.find(key);
  return member == nullptr ? nullptr : member->if_array();
}

std::string level_words(std::string_view level) {
  if (level == "exact") return "exact";
  std::string words(level);
  std::replace(words.begin(), words.end(), '_', ' ');
  return "tolerant: " + words;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// "1 replacement by edit 0 (exact)", or per edit when several edits made them.
std::string replacements_words(const JsonValue::Array& edits, std::uint64_t total) {
  std::string words = plural(total, "replacement", "replacements");
  const auto one = [](const JsonValue& edit) {
    const std::string* level = text_of(edit, "match");
    return "edit " + number(count_of(edit, "edit").value_or(0)) + " (" +
           level_words(level ? *level : "exact") + ")";
  };
  if (edits.size() == 1) return words + " by " + one(edits.front());
  words += ":";
  const std::size_t listed = std::min(edits.size(), k_listed_edits);
  for (std::size_t i = 0; i < listed; ++i) {
    words += (i == 0 ? " " : ", ") + number(count_of(edits[i], "replacements").value_or(0)) +
             " by " + one(edits[i]);
  }
  if (edits.size() > listed)
    words += ", and " + number(edits.size() - listed) + " by further edits";
  return words;
}

// "changed lines 6-7, 13, removed before 20", in the new text's numbering.
std::string ranges_words(const JsonValue::Array& ranges) {
  if (ranges.empty()) return "no line changed";
  const bool is_one_line = ranges.size() == 1 && count_of(ranges[0], "lines").value_or(0) == 1;
  std::string words = is_one_line ? "changed line " : "changed lines ";
  const std::size_t listed = std::min(ranges.size(), k_listed_ranges);
  for (std::size_t i = 0; i < listed; ++i) {
    const std::uint64_t start = count_of(ranges[i], "start").value_or(0);
    const std::uint64_t lines = count_of(ranges[i], "lines").value_or(0);
    if (i > 0) words += ", ";
    if (lines == 0) {
      words += "removed before " + number(start);
    } else if (lines == 1) {
      words += number(start);
    } else {
      words += number(start) + "-" + number(start + lines - 1);
    }
  }
  if (ranges.size() > listed) words += ", and " + number(ranges.size() - listed) + " more ranges";
  return words;
}

// The first `listed` elements of an array, and how many were left out.
JsonValue first_of(const JsonValue::Array& list, std::size_t listed) {
  JsonValue kept = JsonValue::array();
  for (std::size_t i = 0; i < std::min(listed, list.size()); ++i) kept.push_back(list[i]);
  return kept;
}

Failure unexpected(std::string_view action) {
  return fail("unexpected " + std::string(action) + " answer");
}

std::string score_text(const JsonValue& score) {
  double value = 0;
  if (const double* d = score.if_floating()) value = *d;
  if (const std::uint64_t* u = score.if_unsigned()) value = static_cast<double>(*u);
  char out[32];
  std::snprintf(out, sizeof out, "%.2f", value);
  return out;
}

// Numbered lines as an agent reads them: "    13| text".
void append_numbered(std::string& text, std::uint64_t line, std::string_view content,
                     std::size_t bytes) {
  std::string label = number(line);
  if (label.size() < 6) label.insert(0, 6 - label.size(), ' ');
  text += label + "| " + shown_line(content, bytes) + "\n";
}

std::string none_written(std::size_t edit_count) {
  if (edit_count <= 1) return "Nothing was written.";
  return "Nothing was written: none of the " + number(edit_count) + " edits of this call was made.";
}

}  // namespace

LongPage render_long_page(const LongAnswer& answer, std::size_t from, std::size_t max_bytes,
                          const std::function<std::string(std::size_t next)>& cursor_for) {
  const AnswerBudget budget(max_bytes);
  LongPage page;
  page.text = answer.header + "\n";
  PieceSize used{page.text.size() + k_page_reserve,
                 to_compact_json(answer.members).size() + k_page_reserve};
  JsonValue files = JsonValue::array();
  JsonValue diffs = JsonValue::array();
  // The diff lines of one file on this page, as one element of "diffs"; complete when they are
  // the whole diff.
  std::optional<std::uint32_t> diff_file;
  std::string diff_text;
  bool has_first_line = false;
  bool has_cut_line = false;
  std::size_t last_line = 0;
  const auto is_diff_of = [&](std::size_t at, std::uint32_t file) {
    return at < answer.lines.size() && answer.lines[at].kind == LongAnswer::Line::Kind::diff &&
           answer.lines[at].file == file;
  };
  const auto close_diff = [&] {
    if (!diff_file) return;
    JsonValue entry = JsonValue::object();
    entry.set("complete",
              has_first_line && !has_cut_line && !is_diff_of(last_line + 1, *diff_file));
    entry.set("diff", std::move(diff_text));
    entry.set("file", answer.files[*diff_file].path);
    diffs.push_back(std::move(entry));
    diff_file.reset();
    diff_text.clear();
  };

  const std::size_t total = answer.lines.size();
  std::size_t at = std::min(from, total);
  for (; at < total; ++at) {
    const LongAnswer::Line& line = answer.lines[at];
    const bool is_diff = line.kind == LongAnswer::Line::Kind::diff;
    const bool opens_diff = is_diff && diff_file != line.file;
    PieceSize size{line.text.size() + 1, 0};
    if (is_diff) {
      size.structured = json_escaped_size(line.text) + 2;
      if (opens_diff) size.structured += json_escaped_size(answer.files[line.file].path) + 40;
    } else {
      size.structured = to_compact_json(answer.files[line.file].summary).size() + 1;
    }
    std::string text = line.text;
    bool is_cut = false;
    if (!budget.fits(used + size)) {
      if (at > from) break;
      // The first line of a page goes in, cut to what is left, so that paging moves on. A
      // file's summary goes into structuredContent whole: it is a few paths and numbers.
      constexpr std::size_t k_marker = 64;
      const std::size_t room_text =
          budget.max_text - std::min(budget.max_text, used.text + k_marker);
      const std::size_t room_structured =
          budget.max_structured - std::min(budget.max_structured, used.structured + k_marker);
      is_cut = true;
      if (is_diff) {
        std::string_view kept = utf8_prefix(line.text, std::min(room_text, room_structured));
        // Escaping may make it up to six times longer: cut in proportion, not byte by byte.
        for (std::size_t escaped;
             !kept.empty() && (escaped = json_escaped_size(kept) + 100) > room_structured;) {
          kept =
              utf8_prefix(kept, std::min(kept.size() - 1, kept.size() * room_structured / escaped));
        }
        text = std::string(kept) + "… (" + number(line.text.size() - kept.size()) +
               " more bytes on this line)";
      } else {
        text = std::string(utf8_prefix(line.text, room_text)) + "…";
      }
      size.text = text.size() + 1;
    }
    used += size;
    page.text.append(text).push_back('\n');
    if (is_diff) {
      if (opens_diff) {
        close_diff();
        diff_file = line.file;
        has_first_line = !(at > 0 && is_diff_of(at - 1, line.file));
        has_cut_line = false;
      }
      diff_text.append(text).push_back('\n');
      has_cut_line = has_cut_line || is_cut;
      last_line = at;
    } else {
      close_diff();
      files.push_back(answer.files[line.file].summary);
    }
  }
  close_diff();

  const std::size_t left = total - at;
  page.is_truncated = left > 0;
  std::string cursor;
  if (left > 0) {
    cursor = cursor_for(at);
    page.text += "(Lines " + number(std::min(from, total) + 1) + " to " + number(at) + " of " +
                 number(total) + ". Next lines: the same call with cursor " + cursor +
                 ": it shows the rest of this answer and sends nothing to the service.)\n";
  }
  JsonValue structured = answer.members;
  structured.set("files", std::move(files));
  if (answer.has_diffs) structured.set("diffs", std::move(diffs));
  structured.set("cursor", cursor.empty() ? JsonValue() : JsonValue(cursor));
  structured.set("left_out", static_cast<std::uint64_t>(left));
  structured.set("truncated", left > 0);
  page.structured_json = to_compact_json(structured);
  return page;
}

Result<LongAnswer> edit_answer(const JsonValue& data) {
  const JsonValue* dry = data.find("dry_run");
  const JsonValue* transaction = data.find("transaction");
  const JsonValue::Array* files = array_of(data, "files");
  if (dry == nullptr || dry->if_bool() == nullptr || transaction == nullptr ||
      !(transaction->is_null() || transaction->is_string()) || files == nullptr) {
    return unexpected("code.edit");
  }
  const bool is_dry_run = *dry->if_bool();
  LongAnswer answer;
  answer.has_diffs = true;
  answer.members.set("dry_run", is_dry_run);
  answer.members.set("transaction", *transaction);
  const std::string count = plural(files->size(), "file", "files");
  if (is_dry_run) {
    answer.header = "Dry run, nothing written: the edits would change " + count +
                    " as shown. The same call without dry_run makes them.";
  } else if (transaction->is_string()) {
    answer.header = "Edited " + count + ", as transaction " + *transaction->if_string() +
                    " (undo_edit with it puts " + (files->size() == 1 ? "it" : "them") +
                    " back as " + (files->size() == 1 ? "it was" : "they were") + ").";
  } else {
    return unexpected("code.edit");
  }

  std::vector<std::vector<std::string_view>> diffs;
  for (const JsonValue& file : *files) {
    const std::string* path = text_of(file, "file");
    const std::string* backup = text_of(file, "backup_file");
    const std::optional<std::uint64_t> replacements = count_of(file, "replacements");
    const JsonValue::Array* edits = array_of(file, "edits");
    const JsonValue::Array* ranges = array_of(file, "changed_lines");
    const JsonValue* diff = file.find("diff");
    if (path == nullptr || backup == nullptr || !replacements || edits == nullptr ||
        edits->empty() || ranges == nullptr || diff == nullptr ||
        !(diff->is_null() || diff->is_string())) {
      return unexpected("code.edit");
    }
    const auto index = static_cast<std::uint32_t>(answer.files.size());
    std::string line =
        *path + ": " + replacements_words(*edits, *replacements) + "; " + ranges_words(*ranges);
    if (!is_dry_run) line += "; its previous content is in " + *backup;
    if (diff->is_null()) line += "; its diff is left out, since the answer's diffs passed 8 MiB";
    answer.lines.push_back({LongAnswer::Line::Kind::file, index, std::move(line)});

    JsonValue summary = JsonValue::object();
    summary.set("file", *path);
    summary.set("backup_file", *backup);
    summary.set("replacements", *replacements);
    summary.set("edits", first_of(*edits, k_listed_edits));
    if (edits->size() > k_listed_edits) {
      summary.set("edits_left_out", static_cast<std::uint64_t>(edits->size() - k_listed_edits));
    }
    summary.set("changed_lines", first_of(*ranges, k_listed_ranges));
    if (ranges->size() > k_listed_ranges) {
      summary.set("changed_lines_left_out",
                  static_cast<std::uint64_t>(ranges->size() - k_listed_ranges));
    }
    summary.set("has_diff", diff->is_string());
    answer.files.push_back({*path, std::move(summary)});
    diffs.push_back(diff->is_string() ? split_lines(*diff->if_string())
                                      : std::vector<std::string_view>{});
  }
  // Every summary first, so that a page cut short still says what each file got.
  for (std::uint32_t i = 0; i < diffs.size(); ++i) {
    for (const std::string_view line : diffs[i]) {
      answer.lines.push_back({LongAnswer::Line::Kind::diff, i, std::string(line)});
    }
  }
  return answer;
}

Result<LongAnswer> undo_answer(const JsonValue& data) {
  const std::string* transaction = text_of(data, "transaction");
  const JsonValue::Array* files = array_of(data, "files");
  if (transaction == nullptr || files == nullptr) return unexpected("code.undo");
  LongAnswer answer;
  answer.members.set("transaction", *transaction);
  answer.header = "Undid transaction " + *transaction + ": " +
                  plural(files->size(), "file is", "files are") + " back as before it.";
  for (const JsonValue& file : *files) {
    const std::string* path = text_of(file, "file");
    const std::string* backup = text_of(file, "backup_file");
    if (path == nullptr || backup == nullptr) return unexpected("code.undo");
    const auto index = static_cast<std::uint32_t>(answer.files.size());
    answer.lines.push_back({LongAnswer::Line::Kind::file, index,
                            *path + " (what the undo replaced is in " + *backup + ")"});
    JsonValue summary = JsonValue::object();
    summary.set("file", *path);
    summary.set("backup_file", *backup);
    answer.files.push_back({*path, std::move(summary)});
  }
  return answer;
}

std::vector<std::pair<std::uint64_t, std::string>> old_side_lines(std::string_view diff) {
  std::vector<std::pair<std::uint64_t, std::string>> lines;
  std::uint64_t old_line = 0;
  bool in_hunk = false;
  for (const std::string_view line : split_lines(diff)) {
    if (line.starts_with("@@ -")) {
      std::uint64_t start = 0;
      for (std::size_t i = 4; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        start = start * 10 + static_cast<std::uint64_t>(line[i] - '0');
      }
      old_line = start;
      in_hunk = true;
      continue;
    }
    if (!in_hunk || line.empty()) continue;
    if (line.front() == ' ' || line.front() == '-') {
      lines.emplace_back(old_line++, std::string(line.substr(1)));
    } else if (line.front() != '+' && line.front() != '\\') {
      in_hunk = false;  // the next file's header
    }
  }
  return lines;
}

std::string explain_edit_refusal(
    std::string_view code, const JsonValue& details,
    const std::vector<std::pair<std::uint64_t, std::string>>& occurrence_lines,
    std::size_t edit_count, std::string_view match) {
  const std::uint64_t edit = count_of(details, "edit").value_or(0);
  const std::string* file = text_of(details, "file");
  const std::string which =
      "Edit " + number(edit) + " (" + (file != nullptr ? *file : std::string("?")) + ")";
  std::string text;
  if (code == "ADAPTER_EDIT_AMBIGUOUS") {
    const std::uint64_t count = count_of(details, "count").value_or(0);
    const JsonValue* expected = details.find("expected");
    const std::string expected_text =
        expected == nullptr
            ? "1"
            : (expected->is_string() ? *expected->if_string() : to_compact_json(*expected));
    const std::string* level = text_of(details, "match");
    const bool is_tolerant = level != nullptr && *level != "exact";
    text = which + " was refused: its search text occurs " + plural(count, "time", "times");
    text += is_tolerant ? " at the tolerant level " + *level + ", where a match must be unique."
                        : ", " + expected_text + " expected.";
    text += " " + none_written(edit_count);
    const JsonValue::Array* lines = array_of(details, "lines");
    if (lines != nullptr && !lines->empty()) {
      std::vector<std::uint64_t> starts;
      for (const JsonValue& line : *lines) {
        if (const std::uint64_t* at = line.if_unsigned()) starts.push_back(*at);
      }
      const auto text_at = [&](std::uint64_t line) -> const std::string* {
        const auto found = std::lower_bound(
            occurrence_lines.begin(), occurrence_lines.end(), line,
            [](const auto& entry, std::uint64_t wanted) { return entry.first < wanted; });
        return found != occurrence_lines.end() && found->first == line ? &found->second : nullptr;
      };
      const bool has_texts =
          std::all_of(starts.begin(), starts.end(), [&](std::uint64_t at) { return text_at(at); });
      if (has_texts && !starts.empty()) {
        text +=
            " Where each occurrence begins, with the line before and after it" +
            std::string(count > starts.size() ? " (the first " + number(starts.size()) + ")" : "") +
            ":\n";
        std::uint64_t shown_to = 0;
        for (std::size_t i = 0; i < starts.size(); ++i) {
          const std::uint64_t at = starts[i];
          if (i > 0 && at > shown_to + 2) text += "   ...\n";
          for (std::uint64_t line = at > 1 ? at - 1 : at; line <= at + 1; ++line) {
            if (line <= shown_to) continue;
            const std::string* content = text_at(line);
            if (content == nullptr) continue;
            append_numbered(text, line, *content,
                            line == at ? k_shown_line_bytes : k_context_line_bytes);
            shown_to = line;
          }
        }
      } else {
        text += " It begins on line";
        text += starts.size() == 1 ? " " : "s ";
        for (std::size_t i = 0; i < starts.size(); ++i) {
          text += (i == 0 ? "" : ", ") + number(starts[i]);
        }
        text += count > starts.size() ? " (the first " + number(starts.size()) + ").\n" : ".\n";
      }
    } else {
      text += "\n";
    }
    if (is_tolerant) {
      text +=
          "Next: add a neighbouring line to the search text so that it matches once, or send it "
          "with match \"exact\" and the text exactly as it is in the file.";
    } else if (expected != nullptr && expected->if_unsigned() != nullptr &&
               *expected->if_unsigned() < count) {
      text +=
          "Next: add a neighbouring line to the search text so that it occurs only where "
          "you mean it, or set occurrences to " +
          number(count) + " (or \"all\") to replace every one.";
    } else {
      text += "Next: set occurrences to " + number(count) +
              ", or check the search text: the file holds it fewer times than expected.";
    }
    return text;
  }

  // ADAPTER_EDIT_MISS.
  const JsonValue* applied = details.find("already_applied");
  const bool is_applied =
      applied != nullptr && applied->if_bool() != nullptr && *applied->if_bool();
  if (is_applied) {
    text = "Already applied: nothing to do. " + which +
           ": its replace text is in the file and its search text is not, so the file already "
           "reads as this edit would leave it. ";
    text += edit_count <= 1 ? "Nothing was written."
                            : "Nothing was written: none of the other edits of this call was made "
                              "either; send them again without this one.";
  } else {
    text = which + " was refused: its search text is not in the file" +
           (match == "tolerant" ? " exactly, nor at any tolerant level. " : ". ");
    text += none_written(edit_count);
  }
  const JsonValue::Array* candidates = array_of(details, "candidates");
  // The similarity leaves indentation aside and counts the bytes of lines, not their ends: a
  // window that scores 1 differs from the search text in nothing else.
  bool is_white_space_apart = false;
  if (candidates != nullptr && !candidates->empty()) {
    const JsonValue* best = candidates->front().find("score");
    is_white_space_apart = best != nullptr && score_text(*best) == "1.00";
  }
  if (candidates != nullptr && !candidates->empty()) {
    text += is_applied ? " The lines most like its search text:\n" : " The lines most like it:\n";
    for (const JsonValue& candidate : *candidates) {
      const std::uint64_t line = count_of(candidate, "line").value_or(0);
      const std::uint64_t end = count_of(candidate, "end_line").value_or(line);
      const JsonValue* score = candidate.find("score");
      text += "  line" + std::string(end > line ? "s " + number(line) + "-" + number(end)
                                                : " " + number(line));
      text += ", similarity " + (score != nullptr ? score_text(*score) : std::string("?")) + ":\n";
      const std::string* content = text_of(candidate, "text");
      const std::string_view lines = content != nullptr ? std::string_view(*content) : "";
      std::uint64_t at = line;
      for (const std::string_view part : split_lines(lines)) {
        append_numbered(text, at++, part, k_shown_line_bytes);
      }
    }
  } else if (!is_applied) {
    text += " No lines like it to show.\n";
  } else {
    text += "\n";
  }
  if (is_applied) {
    return text + (edit_count <= 1 ? "Next: nothing; the file already holds this change."
                                   : "Next: send the other edits again without this one.");
  }
  if (match == "tolerant") {
    return text + "Next: copy the search text from the file as it is now.";
  }
  if (is_white_space_apart) {
    return text +
           "Next: the first of these differs from the search text only in line ends or white "
           "space: call again with match \"tolerant\", which takes the file's own.";
  }
  return text +
         "Next: copy the search text from the file as it is now (white space, line ends and "
         "letter case included), or call again with match \"tolerant\" if only line ends, "
         "trailing white space or indentation differ.";
}

}  // namespace adapter
