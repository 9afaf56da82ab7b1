#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/result.hpp"

namespace adapter {

// What a declaration of the map is. The service files class-like declarations and methods in two
// lists and knows no more; the bridge reads the rest from the declaration's own line: the keyword
// of a class-like one, and a record, whose one-line header the service finds with its method
// pattern and lists as a method.
enum class DeclarationKind : std::uint8_t {
  class_type,
  interface_type,
  enum_type,
  record_type,
  method
};

// "class", "interface", "enum", "record" or "method".
std::string_view kind_name(DeclarationKind kind);
inline bool is_class_like(DeclarationKind kind) { return kind != DeclarationKind::method; }

// A class-like declaration's kind from its line (trimmed, as the service gives it): the keyword
// of the leftmost match of the service's class pattern, which is the one that named the entry.
DeclarationKind class_kind_of(std::string_view signature);
// A method entry's kind: record_type when the word before the name is `record`.
DeclarationKind method_kind_of(std::string_view signature, std::string_view name);

struct MapDeclaration {
  DeclarationKind kind;
  std::uint64_t line;
  std::string_view name;
  std::string_view signature;
};

// One file of a repo.map data document as the scanner meets it. The views point into the
// document, or into the scanner for texts with escapes, and are valid during the visit only.
struct MapFileView {
  std::string_view path;  // as the service wrote it: relative to the map's root
  std::size_t offset;     // of the file's object within the document
  // In line order; on one line the class-like entry comes first.
  std::span<const MapDeclaration> declarations;
};

using MapFileVisitor = std::function<Result<void>(const MapFileView&)>;

// How much a scan tells of class-like declarations: their keyword (read from their line), or
// only that they are class-like (class_type for all of them), which is all that counting and
// filtering need.
enum class KindDetail { keyword, class_like };

// Visits the files of a repo.map data document (text already checked by the JSON grammar) in
// the service's order, building no tree. Stops at the first failure, the visitor's or the
// document's.
Result<void> scan_repo_map(std::string_view data, const MapFileVisitor& visit,
                           KindDetail detail = KindDetail::keyword);

// Visits the one file whose object starts at `offset` (a MapFileView::offset of this document).
Result<void> scan_repo_map_file(std::string_view data, std::size_t offset,
                                const MapFileVisitor& visit,
                                KindDetail detail = KindDetail::keyword);

}  // namespace adapter
