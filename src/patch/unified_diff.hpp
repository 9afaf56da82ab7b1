#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "patch/edit_match.hpp"

namespace adapter {

// A text as the edits of a transaction leave it: which of its bytes are the original's, in
// order, and which were put in. Edits apply one after another, each to the text the one before
// left, so that the changes can be told apart from what stayed without comparing the texts.
class EditedText {
 public:
  explicit EditedText(std::string original);

  const std::string& original() const { return original_; }
  const std::string& text() const { return text_; }
  // Applies `spans` (in the current text's offsets, in order, not overlapping).
  void apply(const std::vector<Span>& spans);

  // A part of the text that differs: bytes [old_begin, old_end) of the original became
  // [new_begin, new_end) of the text.
  struct Change {
    std::size_t old_begin, old_end, new_begin, new_end;
  };
  std::vector<Change> changes() const;

 private:
  // A run of the current text: `length` bytes of the original from `original_begin`, or, when
  // not original, `length` bytes put in.
  struct Piece {
    bool original;
    std::size_t original_begin;
    std::size_t length;
  };

  std::string original_;
  std::string text_;
  std::vector<Piece> pieces_;
};

// Lines of the new text that an edit changed: `lines` lines from line `start` (from 1). A
// deletion changes none: it stands at the line that now follows it.
struct LineRange {
  std::uint64_t start = 0;
  std::uint64_t lines = 0;
};

struct FileDiff {
  std::string text;  // in `diff -u` form; empty when the texts are equal or it was too long
  bool is_too_long = false;  // the text would have passed the bound it was given
  std::vector<LineRange> changed_lines;
};

// The unified diff of `edited`'s original against its text, three lines of context, both
// sides named `path`, as `diff -u` writes it but for the time stamps (which GNU patch does not
// need), including "\ No newline at end of file". Each change is shown as the lines it touches
// less those it kept at its start and end. A text that would pass `most_bytes` is not made.
FileDiff unified_diff(const EditedText& edited, std::string_view path,
                      std::size_t most_bytes = static_cast<std::size_t>(-1));

}  // namespace adapter
