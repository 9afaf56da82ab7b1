#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.hpp"

namespace adapter {

// What a declaration is, as the service's syntax engine names it (code.declarations' `kind`).
enum class DeclarationKind : std::uint8_t {
  class_type,
  interface_type,
  enum_type,
  record_type,
  annotation_type,
  method,
  constructor,
  field,  // record components too
  enum_constant
};

// The wire name: "class", "interface", "enum", "record", "annotation", "method", "constructor",
// "field" or "enum_constant".
std::string_view kind_name(DeclarationKind kind);
std::optional<DeclarationKind> kind_from_name(std::string_view name);

// The three groups an outline counts: types, methods (constructors included) and fields (enum
// constants and record components included).
enum class KindGroup : std::uint8_t { type, method, field };
KindGroup kind_group(DeclarationKind kind);

struct MapDeclaration {
  DeclarationKind kind;
  std::uint64_t line;
  std::uint64_t end_line;
  std::string_view name;
  std::string_view signature;
};

// One file of a code.declarations data document as the scanner meets it. The views point into
// the document, or into the scanner for texts with escapes, and are valid during the visit only.
struct MapFileView {
  std::string_view path;  // as the service wrote it: relative to the path asked for
  std::size_t offset;     // of the file's object within the document
  std::span<const MapDeclaration> declarations;  // in the order of their names in the file
};

// A file the service named in `skipped`, with its reason; valid during the visit only.
struct SkippedFileView {
  std::string_view path;
  std::string_view reason;
};

using MapFileVisitor = std::function<Result<void>(const MapFileView&)>;
using SkippedFileVisitor = std::function<void(const SkippedFileView&)>;

// What a document says besides its files.
struct DeclarationsTotals {
  std::uint64_t skipped_total = 0;
  bool is_truncated = false;
};

// Visits the files of a code.declarations data document (text already checked by the JSON
// grammar) in the service's order, building no tree, and its skipped files when `skipped` is
// set. Stops at the first failure, the visitor's or the document's.
Result<DeclarationsTotals> scan_declarations(std::string_view data, const MapFileVisitor& visit,
                                             const SkippedFileVisitor& skipped = {});

// Visits the one file whose object starts at `offset` (a MapFileView::offset of this document).
Result<void> scan_declarations_file(std::string_view data, std::size_t offset,
                                    const MapFileVisitor& visit);

}  // namespace adapter
