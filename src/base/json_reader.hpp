#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace adapter {

// Levels of arrays and objects, the outermost being the first: opening one more fails.
inline constexpr int k_json_nesting_levels = 128;

// What went wrong, each with its fixed description.
enum class JsonFault : std::uint8_t {
  eof_list,
  eof_object,
  eof_string,
  eof_value,
  expected_colon,
  expected_comma_or_bracket,
  expected_comma_or_brace,
  expected_ident,
  expected_value,
  key_must_be_string,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  control_character,
  lone_leading_surrogate,
  unexpected_end_of_hex_escape,
  trailing_comma,
  trailing_characters,
  recursion_limit,
};

// A strict single forward pass over one JSON text (RFC 8259). Every read function returns false
// after recording the failure text; the first failure ends the pass. Recursion follows the
// nesting of arrays and objects and so stops at the nesting limit.
//
// Besides whole values it offers the steps a reader of a fixed shape (the request envelope)
// needs, so that such a reader keeps the same grammar, limits, texts and positions.
//
// Positions: a failure text ends in " at line L column C". A failure raised on a byte that was
// consumed points just past it; one raised on a byte that was only looked at points at it, i.e.
// one past the consumed bytes, but never past the end of the text.
class JsonReader {
 public:
  enum class Step { item, end, failed };

  explicit JsonReader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // `out` is null on entry.
  bool read_value(JsonValue& out);
  // Checks a value as read_value does, by the same grammar, and builds nothing. The value's
  // text is then [start, position()), `start` being position() after white space.
  bool skip_value();
  // Checks a value as skip_value does, and adds to `bytes` an upper bound of the heap memory
  // that read_value's tree of it takes at its largest, building nothing.
  bool measure_value(std::size_t& bytes);
  const char* position() const { return p_; }
  // After the document only white space may follow.
  bool read_end();
  std::string take_error() { return std::move(error_); }

  // Whether only white space is left, which is skipped.
  bool at_end() {
    skip_white_space();
    return p_ == end_;
  }
  // The next byte after white space, which is skipped; only when not at_end().
  char peek() {
    skip_white_space();
    return *p_;
  }
  // At an opening bracket or brace, which it consumes; fails past the nesting limit.
  bool enter_level();
  void leave_level() { ++levels_left_; }
  // Before an array element: reads the separator. `item` when an element follows, `end` once
  // the closing bracket is consumed.
  Step next_element(bool& first);
  // Before an object member: reads the separator. `item` with the key's opening quote consumed,
  // `end` once the closing brace is consumed.
  Step next_key(bool& first) {
    // Compact text around members is exactly `{"`, `,"` and `}`: taken here, the rest (white
    // space and every fault) out of line.
    if (p_ != end_) {
      if (first && *p_ == '"') {
        first = false;
        ++p_;
        return Step::item;
      }
      if (!first && end_ - p_ >= 2 && p_[0] == ',' && p_[1] == '"') {
        p_ += 2;
        return Step::item;
      }
      if (*p_ == '}') {
        ++p_;
        return Step::end;
      }
    }
    return next_key_spaced(first);
  }
  // Before an object member: reads the separator, the key (a view as read_string_view gives)
  // and the colon after it. `item` with `key` set, `end` once the closing brace is consumed,
  // `failed` with the failure recorded.
  Step next_member(bool& first, std::string_view& key) {
    const Step step = next_key(first);
    if (step != Step::item) return step;
    return read_string_view(key) && read_colon() ? Step::item : Step::failed;
  }
  bool read_colon() {
    if (p_ != end_ && *p_ == ':') {
      ++p_;
      return true;
    }
    return read_colon_spaced();
  }
  // Just past the opening quote. The view points into the text when the string has no escapes;
  // otherwise into a buffer of the reader, valid until the next string is read.
  bool read_string_view(std::string_view& text) {
    const char* const stop = find_json_string_special(p_, end_);
    if (stop != end_ && *stop == '"') {  // no escapes: the common case, kept inline
      text = std::string_view(p_, static_cast<std::size_t>(stop - p_));
      p_ = stop + 1;
      return true;
    }
    return read_escaped_string_view(stop, text);
  }
  // A string value after white space; another kind of value fails as an invalid type.
  bool read_string_value(std::string& out) {
    skip_white_space();
    if (p_ != end_ && *p_ == '"') {
      ++p_;
      std::string_view text;
      if (!read_string_view(text)) return false;
      out.assign(text);
      return true;
    }
    return read_other_value_as_string();
  }
  // A literal null, after peek() saw its first letter.
  bool read_null();
  // The failure for a value of the wrong kind, naming the kind found ("invalid type: map,
  // expected a string"). The value is read first, so that a malformed one reports its own
  // fault instead.
  bool fail_invalid_type(std::string_view expected);
  // Fails with `text` at the bytes consumed so far, or counting the next byte too.
  bool fail_here(std::string_view text) { return fail_at(consumed(), text); }
  bool fail_with_next(std::string_view text) { return fail_at(peeked(), text); }
  bool fail_consumed(JsonFault fault);
  bool fail_peeked(JsonFault fault);
  void skip_white_space() {
    // Compact text has no white space at all, so the first test usually ends it.
    while (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) {
      ++p_;
    }
  }
  // Consumes one byte; only after peek() saw it.
  void advance() { ++p_; }

 private:
  struct NumberScan;
  // Where the grammar puts what it reads: TreeSink builds the tree, SkipSink drops it all. The
  // grammar is written once, over either, so that checking a value and building it cannot
  // drift apart in what they accept, their texts or their positions.
  struct TreeSink;
  struct SkipSink;
  struct CostSink;

  std::size_t consumed() const { return static_cast<std::size_t>(p_ - begin_); }
  std::size_t peeked() const {
    const auto length = static_cast<std::size_t>(end_ - begin_);
    return consumed() + 1 < length ? consumed() + 1 : length;
  }
  bool fail_at(std::size_t index, std::string_view text);

  Step next_key_spaced(bool& first);
  bool read_other_value_as_string();
  bool read_colon_spaced();
  // After the first letter of true, false or null; `rest` is a literal, so that the whole word
  // is compared at once.
  bool read_word(std::string_view rest) {
    if (static_cast<std::size_t>(end_ - p_) >= rest.size() &&
        std::memcmp(p_, rest.data(), rest.size()) == 0) {
      p_ += rest.size();
      return true;
    }
    return read_word_bytewise(rest);
  }
  bool read_word_bytewise(std::string_view rest);
  template <typename Sink>
  bool read_any_value(typename Sink::Slot& out);
  template <typename Sink>
  bool read_number(bool negative, typename Sink::Slot& out);
  bool read_integer_part(NumberScan& scan);
  bool read_fraction(NumberScan& scan);
  bool read_exponent(NumberScan& scan);
  template <typename Sink>
  bool number_value(const NumberScan& scan, typename Sink::Slot& out);
  bool read_string(std::string& out);
  bool read_escaped_string_view(const char* stop, std::string_view& text);
  bool read_escape();
  bool read_unicode_escape();
  bool read_hex_unit(std::uint32_t& unit);
  template <typename Sink>
  bool read_array(typename Sink::Slot& out);
  template <typename Sink>
  bool read_object(typename Sink::Slot& out);

  const char* const begin_;
  const char* p_;
  const char* const end_;
  int levels_left_ = k_json_nesting_levels;
  std::string scratch_;  // assembles strings with escapes; keeps its capacity
  std::string error_;
};

// Decodes one whole JSON text (white space around it allowed) into a tree.
Result<JsonValue> decode_json(std::string_view text);

// An upper bound of the heap bytes that the tree of one JSON value, a text already checked,
// takes while it is built and after: a request can wait for that much memory before it builds
// the tree. 0 for a text that is not a value after all.
std::size_t json_tree_bytes(std::string_view checked_text);

}  // namespace adapter
