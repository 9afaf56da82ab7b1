/*
 * Runs the two scan functions over literal JSON documents and compares what the visitors receive.
 * The helper copies the views into plain strings during the visit, because they are not valid
 * afterwards. One test walks a full document and then reads each file again from its recorded
 * offset; the other feeds documents of the wrong shape and expects the exact error text.
 */
#include "client/map_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace adapter {
namespace {

struct Seen {
  std::string path;
  std::size_t offset;
  std::vector<std::string> declarations;  // "line-end kind name | signature"
};

struct Scanned {
  std::vector<Seen> files;
  std::vector<std::string> skipped;  // "path: reason"
  DeclarationsTotals totals;
};

// On failure the files collected so far are dropped and only the error comes back, so the tests
// see either a full result or a message.
Result<Scanned> scan(std::string_view data) {
  Scanned scanned;
  Result<DeclarationsTotals> totals = scan_declarations(
      data,
      [&](const MapFileView& file) -> Result<void> {
        // Keeps the offset too, which the first test later passes to scan_declarations_file.
        Seen entry{std::string(file.path), file.offset, {}};
        for (const MapDeclaration& declaration : file.declarations) {
          entry.declarations.push_back(
              std::to_string(declaration.line) + "-" + std::to_string(declaration.end_line) + " " +
              std::string(kind_name(declaration.kind)) + " " + std::string(declaration.name) +
              " | " + std::string(declaration.signature));
        }
        scanned.files.push_back(std::move(entry));
        return {};
      },
      [&](const SkippedFileView& skipped) {
        scanned.skipped.push_back(std::string(skipped.path) + ": " + std::string(skipped.reason));
      });
  if (!totals) return std::move(totals).failure();
  scanned.totals = *totals;
  return scanned;
}

// The raw strings use the delimiter x because the data holds a parenthesis followed by a quote, as
// in "A()", which would end a plain raw string.
TEST(ScanDeclarations, VisitsFilesInOrderWithEveryKindAndTheSkippedFiles) {
  // Members in the service's order, and one file with its members in another order; escapes in
  // a path and in a signature; members the bridge does not read.
  const std::string data =
      R"x({"files":[{"declarations":[{"column":14,"end_line":9,"kind":"class","line":3,)x"
      R"x("name":"A","qualified_name":"p.A","signature":"public class A","supertypes":["B"]},)x"
      R"x({"column":9,"end_line":4,"kind":"field","line":4,"name":"n","qualified_name":"p.A#n",)x"
      R"x("signature":"int n = \"q\\\""},{"column":3,"end_line":6,"kind":"constructor","line":5,)x"
      R"x("name":"A","qualified_name":"p.A#A()","signature":"A()"}],"path":"p/A.java"},)x"
      R"x({"path":"q\u00e9/B.java","declarations":[{"name":"RED","kind":"enum_constant",)x"
      R"x("line":2,"end_line":2,"signature":"RED"},{"kind":"annotation","name":"Tag","line":7,)x"
      R"x("end_line":8,"signature":"@interface Tag"}]}],"skipped":[{"path":"c/Latin1.java",)x"
      R"x("reason":"stream did not contain valid UTF-8"}],"skipped_total":3,"truncated":true})x";
  Result<Scanned> scanned = scan(data);
  // An assertion rather than an expectation, since the lines below dereference the result.
  ASSERT_TRUE(scanned) << scanned.error();
  ASSERT_EQ(scanned->files.size(), 2u);
  EXPECT_EQ(scanned->files[0].path, "p/A.java");
  // This file has its path after its declarations, so it also shows that the visit waits for the
  // end of the object. The escaped quotes and backslash in the field's signature must arrive
  // decoded.
  EXPECT_EQ(scanned->files[0].declarations,
            (std::vector<std::string>{"3-9 class A | public class A",
                                      "4-4 field n | int n = \"q\\\"", "5-6 constructor A | A()"}));
  // The escape in the JSON must come out as the character itself, through the copy that the
  // scanner keeps for decoded texts.
  EXPECT_EQ(scanned->files[1].path, "q\u00e9/B.java");
  EXPECT_EQ(scanned->files[1].declarations,
            (std::vector<std::string>{"2-2 enum_constant RED | RED",
                                      "7-8 annotation Tag | @interface Tag"}));
  EXPECT_EQ(scanned->skipped,
            std::vector<std::string>{"c/Latin1.java: stream did not contain valid UTF-8"});
  // One skipped file is listed but the document says 3: the total is read from its own member, not
  // counted from the list.
  EXPECT_EQ(scanned->totals.skipped_total, 3u);
  EXPECT_TRUE(scanned->totals.is_truncated);

  // Each file can be read again on its own from its offset.
  for (const Seen& file : scanned->files) {
    // Holds the path and the number of declarations of the second reading, enough to tell that the
    // offset led to the right file.
    std::vector<std::string> again;
    Result<void> rescanned =
        scan_declarations_file(data, file.offset, [&](const MapFileView& view) -> Result<void> {
          again.emplace_back(view.path);
          again.emplace_back(std::to_string(view.declarations.size()));
          return {};
        });
    ASSERT_TRUE(rescanned) << rescanned.error();
    EXPECT_EQ(again,
              (std::vector<std::string>{file.path, std::to_string(file.declarations.size())}));
  }
}

// Each document goes wrong at one place, from the outermost value down to a single member, and the
// message must name that place.
TEST(ScanDeclarations, RefusesADocumentOfAnotherShape) {
  struct Case {
    std::string_view data;
    std::string_view error;
  };
  // A number in quotes, "3", is refused as a line, and a kind outside the known names fails
  // instead of being passed over.
  const Case cases[] = {
      {"[]", "unexpected code.declarations answer: the answer is not an object"},
      {R"({"files":{}})", "unexpected code.declarations answer: a list is not an array"},
      {R"({"files":[1]})", "unexpected code.declarations answer: a file is not an object"},
      {R"({"files":[{"declarations":{}}]})",
       "unexpected code.declarations answer: a list is not an array"},
      {R"({"files":[{"declarations":[{"kind":"method","line":"3"}]}]})",
       "unexpected code.declarations answer: a line is not a whole number"},
      {R"({"files":[{"declarations":[{"kind":"method","name":7}]}]})",
       "unexpected code.declarations answer: a name is not a string"},
      {R"({"files":[{"declarations":[{"kind":"function"}]}]})",
       "unexpected code.declarations answer: unknown kind function"},
      {R"({"files":[{"declarations":[{"name":"x"}]}]})",
       "unexpected code.declarations answer: a declaration has no kind"},
      {R"({"files":[{"path":null}]})",
       "unexpected code.declarations answer: a path is not a string"},
      {R"({"skipped":[{"path":1}]})",
       "unexpected code.declarations answer: a skipped file's member is not a string"},
  };
  for (const Case& c : cases) {
    // Adds the document to the output of a failed check, as all cases share the same lines.
    SCOPED_TRACE(c.data);
    Result<Scanned> scanned = scan(c.data);
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error(), c.error);
  }
  // A document without files is an empty map.
  Result<Scanned> empty = scan(R"({"skipped":[],"skipped_total":0})");
  // A missing "files" member is no error; it leaves the list of files empty.
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->files.empty());
}

}  // namespace
}  // namespace adapter
