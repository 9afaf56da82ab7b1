/*
 * Tests how declaration kinds are read from single lines, and how whole documents are scanned, at
 * once and file by file. The document tests go through a helper that copies what the visitor sees
 * into plain strings, so results can be compared after the scan has ended. Malformed shapes are
 * checked by their exact error text.
 */
#include "client/map_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace adapter {
namespace {

// One table serves both functions: `from_class_list` picks class_kind_of or method_kind_of, just
// as the scanner does by the list an entry came from. The name matters to method_kind_of alone.
TEST(DeclarationKinds, AreReadFromTheDeclarationLine) {
  struct Case {
    std::string_view signature;
    std::string_view name;
    bool from_class_list;
    DeclarationKind kind;
  };
  const Case cases[] = {
      {"public class Foo {", "Foo", true, DeclarationKind::class_type},
      {"public interface Foo<T> extends Bar {", "Foo", true, DeclarationKind::interface_type},
      {"enum Color { RED, GREEN }", "Color", true, DeclarationKind::enum_type},
      {"sealed interface Shape permits Circle {", "Shape", true, DeclarationKind::interface_type},
      // The leftmost match of the class pattern names the entry: here "enum", since "subclass"
      // has no word boundary before "class".
      {"// a subclass of enum Kind", "Kind", true, DeclarationKind::enum_type},
      {"// this class handles parsing", "handles", true, DeclarationKind::class_type},
      {"String s = \"\u00e9class X\";", "X", true, DeclarationKind::class_type},
      // A record's one-line header is found by the method pattern.
      {"public record Point(int x, int y) {", "Point", false, DeclarationKind::record_type},
      {"record Empty() {", "Empty", false, DeclarationKind::record_type},
      {"public static record Pair(int a, int b) {", "Pair", false, DeclarationKind::record_type},
      {"private Record copy(Record r) {", "copy", false, DeclarationKind::method},
      {"public Foo(int x) {", "Foo", false, DeclarationKind::method},
      {"myrecord Point(int x) {", "Point", false, DeclarationKind::method},
  };
  for (const Case& c : cases) {
    // Names the signature in the output, since a failed EXPECT does not stop the loop and several
    // rows may fail.
    SCOPED_TRACE(c.signature);
    EXPECT_EQ(c.from_class_list ? class_kind_of(c.signature) : method_kind_of(c.signature, c.name),
              c.kind);
  }
}

// Owns its texts, because the views given to the visitor are valid during the visit only.
struct Seen {
  std::string path;
  std::size_t offset;
  std::vector<std::string> declarations;  // "line kind name | signature"
};

// Runs a full scan and collects the files in visiting order. A failure of the scan is passed on in
// place of the files seen before it, so the error tests can read its text.
Result<std::vector<Seen>> scan(std::string_view data, KindDetail detail = KindDetail::keyword) {
  std::vector<Seen> seen;
  Result<void> scanned = scan_repo_map(
      data,
      [&](const MapFileView& file) -> Result<void> {
        Seen entry{std::string(file.path), file.offset, {}};
        for (const MapDeclaration& declaration : file.declarations) {
          // Joins all four fields into one string, so that a single comparison covers the line,
          // kind, name, signature and order of the declarations.
          entry.declarations.push_back(
              std::to_string(declaration.line) + " " + std::string(kind_name(declaration.kind)) +
              " " + std::string(declaration.name) + " | " + std::string(declaration.signature));
        }
        seen.push_back(std::move(entry));
        return {};
      },
      detail);
  if (!scanned) return std::move(scanned).failure();
  return seen;
}

TEST(ScanRepoMap, VisitsFilesInOrderWithTheirDeclarationsByLine) {
  // Members in the service's order (path last), and one file with its members in another
  // order; escapes in a path and in a signature.
  const std::string data =
      R"({"files":[{"classes":[{"line":3,"name":"A","signature":"class A {"},)"
      R"({"line":9,"name":"B","signature":"interface B {"}],)"
      R"("methods":[{"line":3,"name":"A","signature":"class A {"},)"
      R"({"line":5,"name":"run","signature":"void run(String \"q\\\" ) {"}],"path":"p/A.java"},)"
      R"({"path":"q\u00e9/B.java","methods":[{"signature":"record R() {","name":"R","line":2}],)"
      R"("classes":[]}],"language":"java","root":"/r"})";
  Result<std::vector<Seen>> seen = scan(data);
  ASSERT_TRUE(seen) << seen.error();
  // Asserted because the checks below index both files.
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_EQ((*seen)[0].path, "p/A.java");
  EXPECT_EQ((*seen)[0].declarations,
            (std::vector<std::string>{"3 class A | class A {", "3 method A | class A {",
                                      "5 method run | void run(String \"q\\\" ) {",
                                      "9 interface B | interface B {"}));
  EXPECT_EQ((*seen)[1].path, "q\u00e9/B.java");
  // The record stands in the method list and its members arrive as signature, name, line, so its
  // kind can only be right if it is worked out after the whole object is read.
  EXPECT_EQ((*seen)[1].declarations, (std::vector<std::string>{"2 record R | record R() {"}));

  // Without keywords every class-like entry reads as a class; records are still told apart.
  Result<std::vector<Seen>> lists = scan(data, KindDetail::class_like);
  ASSERT_TRUE(lists) << lists.error();
  EXPECT_EQ((*lists)[0].declarations.back(), "9 class B | interface B {");
  EXPECT_EQ((*lists)[1].declarations.front(), "2 record R | record R() {");

  // Each file can be read again on its own from its offset.
  for (const Seen& file : *seen) {
    // Collects paths in a vector to prove that there is exactly one visit: rescanning the first
    // file must not run on into the second.
    std::vector<std::string> again;
    Result<void> rescanned =
        scan_repo_map_file(data, file.offset, [&](const MapFileView& view) -> Result<void> {
          again.emplace_back(view.path);
          return {};
        });
    ASSERT_TRUE(rescanned) << rescanned.error();
    EXPECT_EQ(again, std::vector<std::string>{file.path});
  }
}

// The samples are well-formed JSON with one value of the wrong type each, so the failures come
// from the scanner's own checks and not from the grammar. A line given as the string "3" is
// refused, not converted.
TEST(ScanRepoMap, RefusesADocumentOfAnotherShape) {
  struct Case {
    std::string_view data;
    std::string_view error;
  };
  const Case cases[] = {
      {"[]", "unexpected repo.map answer: the map is not an object"},
      {R"({"files":{}})", R"(unexpected repo.map answer: "files" is not an array)"},
      {R"({"files":[1]})", "unexpected repo.map answer: a file is not an object"},
      {R"({"files":[{"classes":{}}]})",
       "unexpected repo.map answer: a declaration list is not an array"},
      {R"({"files":[{"methods":[{"line":"3"}]}]})",
       "unexpected repo.map answer: a line is not a whole number"},
      {R"({"files":[{"methods":[{"name":7}]}]})",
       "unexpected repo.map answer: a name is not a string"},
      {R"({"files":[{"path":null}]})", "unexpected repo.map answer: a path is not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    Result<std::vector<Seen>> seen = scan(c.data);
    // Must stop here when the scan succeeds, since there would be no error to compare.
    ASSERT_FALSE(seen);
    EXPECT_EQ(seen.error(), c.error);
  }
  // A document without files is an empty map.
  Result<std::vector<Seen>> empty = scan(R"({"language":"java","root":"x"})");
  ASSERT_TRUE(empty) << empty.error();
  // "language" and "root" are skipped like any other member, so the scan succeeds without a visit.
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace adapter
