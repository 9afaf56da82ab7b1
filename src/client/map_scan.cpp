/*
 * Streams through a repo.map document and hands each file to a visitor without building a tree.
 * The scanner walks the top object, the "files" array and each file's two declaration lists, works
 * out each declaration's kind from its line, merges the lists and calls the visitor. Its lists and
 * string storage are reused from one file to the next, so a visitor must copy what it wants to
 * keep. The byte offset passed along with a file lets a later scan start at that object alone.
 */
#include "client/map_scan.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/text.hpp"

namespace adapter {

namespace {

bool is_identifier_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool is_identifier_byte(char c) { return is_identifier_start(c) || (c >= '0' && c <= '9'); }

// The service's class pattern is a word boundary, the keyword, white space and a name; its
// leftmost match is the entry. White space and word characters are Unicode's, as there.
std::size_t white_space_run(std::string_view text, std::size_t at) {
  // Counts bytes, not characters, so that the caller can add the result to an index; 0 means no
  // white space at `at`.
  std::size_t end = at;
  while (end < text.size()) {
    char32_t c = 0;
    const std::size_t length = decode_utf8_at(text, end, c);
    if (!is_white_space(c)) break;
    end += length;
  }
  return end - at;
}

struct Keyword {
  std::string_view word;
  DeclarationKind kind;
};
// The three words start with different letters, so at most one can match at a given place and
// their order does not matter.
constexpr Keyword k_class_keywords[] = {{"class", DeclarationKind::class_type},
                                        {"interface", DeclarationKind::interface_type},
                                        {"enum", DeclarationKind::enum_type}};

// Reads the document with the JSON grammar's own steps; texts with escapes are kept in `owned`
// (stable addresses) so that views stay valid until the file has been visited.
class MapScanner {
 public:
  // `text` is the part of the document the reader reads, starting `base` bytes into it.
  MapScanner(std::string_view text, std::size_t base, KindDetail detail)
      : text_(text), reader_(text), base_(base), detail_(detail) {}

  // Members other than "files" are skipped wherever they stand. Without a "files" member the scan
  // succeeds and the visitor is never called.
  Result<void> scan_document(const MapFileVisitor& visit) {
    if (reader_.at_end() || reader_.peek() != '{') return malformed("the map is not an object");
    if (!reader_.enter_level()) return grammar();
    bool first = true;
    for (;;) {
      std::string_view key;
      const JsonReader::Step step = reader_.next_member(first, key);
      if (step == JsonReader::Step::failed) return grammar();
      if (step == JsonReader::Step::end) break;
      if (key != "files") {
        if (!reader_.skip_value()) return grammar();
        continue;
      }
      if (reader_.at_end() || reader_.peek() != '[') return malformed(R"("files" is not an array)");
      if (!reader_.enter_level()) return grammar();
      bool first_file = true;
      for (;;) {
        const JsonReader::Step element = reader_.next_element(first_file);
        if (element == JsonReader::Step::failed) return grammar();
        if (element == JsonReader::Step::end) break;
        if (Result<void> file = scan_file(visit); !file) return file;
      }
      reader_.leave_level();
    }
    reader_.leave_level();
    return {};
  }

  // Reads one object and stops at its end; the text after it, such as further files, is not looked
  // at.
  Result<void> scan_file_at_start(const MapFileVisitor& visit) {
    if (text_.empty() || text_.front() != '{') return malformed("no file object there");
    return scan_file(visit);
  }

 private:
  Result<void> grammar() { return fail("unexpected repo.map answer: " + reader_.take_error()); }
  static Result<void> malformed(std::string_view what) {
    return fail("unexpected repo.map answer: " + std::string(what));
  }

  // The reader counts from the start of `text_`, which may itself begin inside the document: with
  // a base of 120 and the reader 5 bytes in, the offset is 125.
  std::size_t offset_here() const {
    return base_ + static_cast<std::size_t>(reader_.position() - text_.data());
  }

  // A string value after the colon, as a view that stays valid until the file is visited.
  Result<std::string_view> stable_string() {
    if (reader_.at_end() || reader_.peek() != '"') return fail("not a string");
    reader_.advance();
    // Taken just after the opening quote. If the view that comes back starts here, the text was
    // read in place; any other address means that it lies in the reader's buffer.
    const char* const start = reader_.position();
    std::string_view text;
    if (!reader_.read_string_view(text)) return fail(reader_.take_error());
    // A view into the document stays valid; one into the reader's buffer is copied.
    if (text.data() == start) return text;
    // A deque does not move its elements when it grows at the end. In a vector, growth would move
    // short strings together with their characters and leave earlier views dangling.
    return std::string_view(owned_.emplace_back(text));
  }

  Result<void> scan_entries(std::vector<MapDeclaration>& out, bool is_class_list) {
    if (reader_.at_end() || reader_.peek() != '[')
      return malformed("a declaration list is not an array");
    if (!reader_.enter_level()) return grammar();
    bool first = true;
    for (;;) {
      const JsonReader::Step element = reader_.next_element(first);
      if (element == JsonReader::Step::failed) return grammar();
      if (element == JsonReader::Step::end) break;
      if (reader_.peek() != '{') return malformed("a declaration is not an object");
      if (!reader_.enter_level()) return grammar();
      // Members may come in any order or be absent; an absent line stays 0 and absent texts stay
      // empty.
      MapDeclaration entry{DeclarationKind::method, 0, {}, {}};
      bool first_member = true;
      for (;;) {
        std::string_view key;
        const JsonReader::Step step = reader_.next_member(first_member, key);
        if (step == JsonReader::Step::failed) return grammar();
        if (step == JsonReader::Step::end) break;
        if (key == "name" || key == "signature") {
          const bool is_name = key == "name";
          Result<std::string_view> text = stable_string();
          if (!text)
            return malformed(is_name ? "a name is not a string" : "a signature is not a string");
          (is_name ? entry.name : entry.signature) = *text;
        } else if (key == "line") {
          JsonValue line;
          if (!reader_.read_value(line)) return grammar();
          const std::uint64_t* number = line.if_unsigned();
          if (number == nullptr) return malformed("a line is not a whole number");
          entry.line = *number;
        } else if (!reader_.skip_value()) {
          return grammar();
        }
      }
      reader_.leave_level();
      // Decided only once the object has ended, since the signature may come after the other
      // members. Entries of the method list are examined at either level of detail, so records are
      // told apart even when class keywords are not read.
      if (!is_class_list) {
        entry.kind = method_kind_of(entry.signature, entry.name);
      } else {
        entry.kind = detail_ == KindDetail::keyword ? class_kind_of(entry.signature)
                                                    : DeclarationKind::class_type;
      }
      out.push_back(entry);
    }
    reader_.leave_level();
    return {};
  }

  Result<void> scan_file(const MapFileVisitor& visit) {
    if (reader_.at_end() || reader_.peek() != '{') return malformed("a file is not an object");
    // Taken while the reader still stands on the '{', because scan_repo_map_file needs an offset
    // that points at it.
    const std::size_t offset = offset_here();
    if (!reader_.enter_level()) return grammar();
    // This ends the life of the previous file's copied strings. The declaration lists hold views
    // into them, so they are emptied along with it.
    owned_.clear();
    classes_.clear();
    methods_.clear();
    std::string_view path;
    bool first = true;
    for (;;) {
      std::string_view key;
      const JsonReader::Step step = reader_.next_member(first, key);
      if (step == JsonReader::Step::failed) return grammar();
      if (step == JsonReader::Step::end) break;
      if (key == "classes" || key == "methods") {
        const bool is_class_list = key == "classes";
        if (Result<void> entries = scan_entries(is_class_list ? classes_ : methods_, is_class_list);
            !entries) {
          return entries;
        }
      } else if (key == "path") {
        Result<std::string_view> text = stable_string();
        if (!text) return malformed("a path is not a string");
        path = *text;
      } else if (!reader_.skip_value()) {
        return grammar();
      }
    }
    reader_.leave_level();
    // Both lists are in line order; merged, a line's class-like entry stays before its method.
    merged_.clear();
    const auto by_line = [](const MapDeclaration& a, const MapDeclaration& b) {
      return a.line < b.line;
    };
    std::merge(classes_.begin(), classes_.end(), methods_.begin(), methods_.end(),
               std::back_inserter(merged_), by_line);
    // Called after the object has ended, as the path may be its last member. The visitor's own
    // failure is returned as it is and stops the scan.
    return visit(MapFileView{path, offset, merged_});
  }

  std::string_view text_;
  // Reads the same bytes as `text_`; offset_here subtracts pointers of the two.
  JsonReader reader_;
  std::size_t base_;
  KindDetail detail_;
  std::deque<std::string> owned_;
  std::vector<MapDeclaration> classes_;
  std::vector<MapDeclaration> methods_;
  std::vector<MapDeclaration> merged_;
};

}  // namespace

std::string_view kind_name(DeclarationKind kind) {
  // There is no default, so a compiler can warn when a new kind is not handled here.
  switch (kind) {
    case DeclarationKind::class_type:
      return "class";
    case DeclarationKind::interface_type:
      return "interface";
    case DeclarationKind::enum_type:
      return "enum";
    case DeclarationKind::record_type:
      return "record";
    case DeclarationKind::method:
      break;
  }
  return "method";
}

// Tries each position from the left and returns at the first full match. In "public interface
// Foo", the 'i' and 'c' of "public" follow word characters and are passed over; "interface"
// follows a space and is itself followed by a space and 'F', so the result is interface_type.
DeclarationKind class_kind_of(std::string_view signature) {
  for (std::size_t at = 0; at < signature.size(); ++at) {
    // Every keyword starts with an ASCII letter, which is never inside a multi-byte character.
    const char c = signature[at];
    if (c != 'c' && c != 'i' && c != 'e') continue;
    // Looks at the whole character before `at`, not just one byte, so an accented letter in front
    // of "class" also rules the match out.
    if (at > 0 && is_word_character(code_point_before(signature, at))) continue;
    for (const Keyword& keyword : k_class_keywords) {
      if (signature.substr(at, keyword.word.size()) != keyword.word) continue;
      const std::size_t after = at + keyword.word.size();
      const std::size_t space = white_space_run(signature, after);
      // Rejects "classes Foo" for lack of white space after the keyword, a line that ends after
      // it, and "class 9x", where a digit cannot start the name.
      if (space == 0 || after + space >= signature.size() ||
          !is_identifier_start(signature[after + space])) {
        continue;
      }
      return keyword.kind;
    }
  }
  // The entry came from the class list, so without a match it still counts as a class.
  return DeclarationKind::class_type;
}

DeclarationKind method_kind_of(std::string_view signature, std::string_view name) {
  // The method pattern's type and name hold no '(' so the first one opens the parameters.
  std::string_view head = signature.substr(0, signature.find('('));
  // If there is no '(', find returns npos and the whole signature is the head. For "public record
  // Point(int x) {" the head is "public record Point"; taking off the name and trimming leaves
  // "public record".
  head = trim_white_space(head);
  if (!head.ends_with(name)) return DeclarationKind::method;
  head.remove_suffix(name.size());
  head = trim_white_space(head);
  constexpr std::string_view k_record = "record";
  // Case matters: in "private Record copy(Record r)" the word before the name is the type Record,
  // so it remains a method.
  if (!head.ends_with(k_record)) return DeclarationKind::method;
  // What is left must not end inside a word: "public " passes, while "myrecord" leaves "my" and is
  // therefore a method.
  head.remove_suffix(k_record.size());
  // `record` is a restricted name since Java 16: no type is called so, and so no method
  // returns one.
  if (!head.empty() && is_identifier_byte(head.back())) return DeclarationKind::method;
  return DeclarationKind::record_type;
}

Result<void> scan_repo_map(std::string_view data, const MapFileVisitor& visit, KindDetail detail) {
  MapScanner scanner(data, 0, detail);
  return scanner.scan_document(visit);
}

Result<void> scan_repo_map_file(std::string_view data, std::size_t offset,
                                const MapFileVisitor& visit, KindDetail detail) {
  // Checked first because substr throws for an offset beyond the end, and an offset equal to the
  // size has no object to read.
  if (offset >= data.size()) return fail("unexpected repo.map answer: no file object there");
  // The offset is also passed as the base, so the visitor sees the same offset as in a full scan.
  MapScanner scanner(data.substr(offset), offset, detail);
  return scanner.scan_file_at_start(visit);
}

}  // namespace adapter
