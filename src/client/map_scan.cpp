/*
 * Reads a code.declarations answer in one forward pass and hands over its files one at a time, so
 * that the size of the answer never becomes a tree of JSON values. A scanner works either from the
 * start of the document or from the recorded offset of one file, and reports offsets against the
 * whole document in both cases. The texts and declarations of the current file sit in buffers that
 * the next file clears, which is why the views given to a visitor end with the visit. Members may
 * come in any order, since a file is handed over once its object is closed. The first failure ends
 * the pass.
 */
#include "client/map_scan.hpp"

#include <array>
#include <deque>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_reader.hpp"

namespace adapter {

namespace {

// The position of a name is the numeric value of its DeclarationKind, and both kind_name and
// kind_from_name rely on that: "method" is at index 5, as DeclarationKind::method is 5. A kind
// added to the enum needs its name at the same place here.
constexpr std::array<std::string_view, 9> k_kind_names = {
    "class",  "interface",   "enum",  "record",       "annotation",
    "method", "constructor", "field", "enum_constant"};

// Reads the document with the JSON grammar's own steps; texts with escapes are kept in `owned`
// (stable addresses) so that views stay valid until the file has been visited.
class DeclarationsScanner {
 public:
  // `text` is the part of the document the reader reads, starting `base` bytes into it.
  DeclarationsScanner(std::string_view text, std::size_t base)
      : text_(text), reader_(text), base_(base) {}

  // Files are visited as they are met, so a failure further on arrives after the visitor has
  // already run for the files before it. Totals that the document does not state keep their
  // defaults, 0 and false.
  Result<DeclarationsTotals> scan_document(const MapFileVisitor& visit,
                                           const SkippedFileVisitor& skipped) {
    DeclarationsTotals totals;
    if (reader_.at_end() || reader_.peek() != '{') return malformed("the answer is not an object");
    if (!reader_.enter_level()) return grammar();
    bool first = true;
    for (;;) {
      std::string_view key;
      const JsonReader::Step step = reader_.next_member(first, key);
      if (step == JsonReader::Step::failed) return grammar();
      if (step == JsonReader::Step::end) break;
      if (key == "files") {
        if (Result<void> files = scan_list([&] { return scan_file(visit); }); !files)
          return std::move(files).failure();
      } else if (key == "skipped" && skipped) {
        // Reached only when a visitor is set; without one the list goes to skip_value below, like
        // a member with an unknown key.
        if (Result<void> list = scan_list([&] { return scan_skipped(skipped); }); !list)
          return std::move(list).failure();
      } else if (key == "skipped_total" || key == "truncated") {
        JsonValue value;
        if (!reader_.read_value(value)) return grammar();
        // The type of the value picks the field: an unsigned number goes to skipped_total, a
        // boolean to is_truncated, and a value of another type changes neither.
        if (const std::uint64_t* count = value.if_unsigned()) totals.skipped_total = *count;
        if (const bool* flag = value.if_bool()) totals.is_truncated = *flag;
      } else if (!reader_.skip_value()) {
        return grammar();
      }
    }
    reader_.leave_level();
    return totals;
  }

  // Reads one object and stops, so whatever follows it in the document is not looked at. The first
  // byte is checked here to give a wrong offset a message of its own.
  Result<void> scan_file_at_start(const MapFileVisitor& visit) {
    if (text_.empty() || text_.front() != '{') return malformed("no file object there");
    return scan_file(visit);
  }

 private:
  // For failures the reader itself reports, whose text it holds; malformed() is for JSON that
  // reads well but has another shape than expected.
  Failure grammar() { return fail("unexpected code.declarations answer: " + reader_.take_error()); }
  static Failure malformed(std::string_view what) {
    return fail("unexpected code.declarations answer: " + std::string(what));
  }

  // The reader counts from the start of text_, which may be the tail of a document. With a base_
  // of 100 and the reader on the first byte of text_, the offset is 100, not 0.
  std::size_t offset_here() const {
    return base_ + static_cast<std::size_t>(reader_.position() - text_.data());
  }

  // The callback must read its element to the end before it returns, because next_element goes on
  // from wherever the reader stands. An empty array succeeds without a call.
  template <class Element>
  Result<void> scan_list(const Element& element) {
    if (reader_.at_end() || reader_.peek() != '[') return malformed("a list is not an array");
    if (!reader_.enter_level()) return grammar();
    bool first = true;
    for (;;) {
      const JsonReader::Step step = reader_.next_element(first);
      if (step == JsonReader::Step::failed) return grammar();
      if (step == JsonReader::Step::end) break;
      if (Result<void> scanned = element(); !scanned) return scanned;
    }
    reader_.leave_level();
    return {};
  }

  // A string value after the colon, as a view that stays valid until the file is visited.
  Result<std::string_view> stable_string() {
    if (reader_.at_end() || reader_.peek() != '"') return fail("not a string");
    reader_.advance();
    // Taken just past the opening quote: a string that the reader returns from this very address
    // was not decoded into another buffer.
    const char* const start = reader_.position();
    std::string_view text;
    if (!reader_.read_string_view(text)) return fail(reader_.take_error());
    // A view into the document stays valid; one into the reader's buffer is copied.
    if (text.data() == start) return text;
    // Adding to the end of a deque leaves its elements where they are. In a vector, growth would
    // move the strings and leave earlier views of short ones dangling.
    return std::string_view(owned_.emplace_back(text));
  }

  Result<std::uint64_t> whole_number() {
    JsonValue value;
    if (!reader_.read_value(value)) return grammar();
    const std::uint64_t* number = value.if_unsigned();
    if (number == nullptr) return malformed("a line is not a whole number");
    return *number;
  }

  Result<void> scan_declaration() {
    if (reader_.peek() != '{') return malformed("a declaration is not an object");
    if (!reader_.enter_level()) return grammar();
    // The kind given here is a placeholder that never reaches a visitor, since has_kind is checked
    // at the end. Absent lines stay 0 and absent texts stay empty.
    MapDeclaration entry{DeclarationKind::method, 0, 0, {}, {}};
    bool has_kind = false;
    bool first = true;
    for (;;) {
      std::string_view key;
      const JsonReader::Step step = reader_.next_member(first, key);
      if (step == JsonReader::Step::failed) return grammar();
      if (step == JsonReader::Step::end) break;
      if (key == "name" || key == "signature" || key == "kind") {
        const std::string_view which = key;
        Result<std::string_view> text = stable_string();
        if (!text) return malformed("a " + std::string(which) + " is not a string");
        if (which == "kind") {
          const std::optional<DeclarationKind> kind = kind_from_name(*text);
          if (!kind) return malformed("unknown kind " + std::string(*text));
          entry.kind = *kind;
          has_kind = true;
        } else {
          (which == "name" ? entry.name : entry.signature) = *text;
        }
      } else if (key == "line" || key == "end_line") {
        std::uint64_t& into = key == "line" ? entry.line : entry.end_line;
        Result<std::uint64_t> number = whole_number();
        if (!number) return std::move(number).failure();
        into = *number;
      } else if (!reader_.skip_value()) {
        return grammar();
      }
    }
    reader_.leave_level();
    if (!has_kind) return malformed("a declaration has no kind");
    declarations_.push_back(entry);
    return {};
  }

  Result<void> scan_file(const MapFileVisitor& visit) {
    if (reader_.at_end() || reader_.peek() != '{') return malformed("a file is not an object");
    // Taken before enter_level moves on, so that it points at the opening brace, which
    // scan_file_at_start requires.
    const std::size_t offset = offset_here();
    if (!reader_.enter_level()) return grammar();
    // Ends the views of the previous file, whose visit has returned by now.
    owned_.clear();
    declarations_.clear();
    std::string_view path;
    bool first = true;
    for (;;) {
      std::string_view key;
      const JsonReader::Step step = reader_.next_member(first, key);
      if (step == JsonReader::Step::failed) return grammar();
      if (step == JsonReader::Step::end) break;
      if (key == "declarations") {
        if (Result<void> list = scan_list([&] { return scan_declaration(); }); !list) return list;
      } else if (key == "path") {
        Result<std::string_view> text = stable_string();
        if (!text) return malformed("a path is not a string");
        path = *text;
      } else if (!reader_.skip_value()) {
        return grammar();
      }
    }
    reader_.leave_level();
    return visit(MapFileView{path, offset, declarations_});
  }

  // Uses the same owned_ buffer as scan_file. The two lists are separate members of the document,
  // so no file is half read when this clears it.
  Result<void> scan_skipped(const SkippedFileVisitor& visit) {
    if (reader_.peek() != '{') return malformed("a skipped file is not an object");
    if (!reader_.enter_level()) return grammar();
    owned_.clear();
    SkippedFileView entry;
    bool first = true;
    for (;;) {
      std::string_view key;
      const JsonReader::Step step = reader_.next_member(first, key);
      if (step == JsonReader::Step::failed) return grammar();
      if (step == JsonReader::Step::end) break;
      if (key == "path" || key == "reason") {
        const bool is_path = key == "path";
        Result<std::string_view> text = stable_string();
        if (!text) return malformed("a skipped file's member is not a string");
        (is_path ? entry.path : entry.reason) = *text;
      } else if (!reader_.skip_value()) {
        return grammar();
      }
    }
    reader_.leave_level();
    visit(entry);
    return {};
  }

  std::string_view text_;
  JsonReader reader_;
  std::size_t base_;
  std::deque<std::string> owned_;
  std::vector<MapDeclaration> declarations_;
};

}  // namespace

std::string_view kind_name(DeclarationKind kind) {
  return k_kind_names[static_cast<std::size_t>(kind)];
}

// Needs an exact match. An unknown name gives nullopt, which scan_declaration turns into a failure
// of the whole scan.
std::optional<DeclarationKind> kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < k_kind_names.size(); ++i) {
    if (k_kind_names[i] == name) return static_cast<DeclarationKind>(i);
  }
  return std::nullopt;
}

// The default covers the five type kinds, so a kind added to the enum counts as a type until it
// gets a case here.
KindGroup kind_group(DeclarationKind kind) {
  switch (kind) {
    case DeclarationKind::method:
    case DeclarationKind::constructor:
      return KindGroup::method;
    case DeclarationKind::field:
    case DeclarationKind::enum_constant:
      return KindGroup::field;
    default:
      return KindGroup::type;
  }
}

Result<DeclarationsTotals> scan_declarations(std::string_view data, const MapFileVisitor& visit,
                                             const SkippedFileVisitor& skipped) {
  DeclarationsScanner scanner(data, 0);
  return scanner.scan_document(visit, skipped);
}

Result<void> scan_declarations_file(std::string_view data, std::size_t offset,
                                    const MapFileVisitor& visit) {
  // Must come before substr, which throws when the offset lies beyond the end.
  if (offset >= data.size())
    return fail("unexpected code.declarations answer: no file object there");
  DeclarationsScanner scanner(data.substr(offset), offset);
  return scanner.scan_file_at_start(visit);
}

}  // namespace adapter
