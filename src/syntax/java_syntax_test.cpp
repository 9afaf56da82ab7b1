/*
 * Checks how Java source text is read into declarations, references to a name, call sites and
 * regions of code, comment or literal. Expected results are written by hand: lines and columns
 * count from 1, while offsets count bytes of the raw text from 0, so an edit to a sample text can
 * shift the numbers below it. Results are compared in source order, and several checks pick a
 * record by its index, so a declaration added to a sample also moves those indices. The samples
 * are built in memory, except in the thread test, which reads the files of a test data directory.
 */
#include "syntax/java_syntax.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "syntax/java_lexer.hpp"

namespace adapter {
namespace {

using testing::ElementsAre;
using DK = JavaDeclarationKind;
using RK = JavaReferenceKind;

// One sample packs in the kinds of declaration and the nestings that shape a qualified name. Lists
// are compared entry by entry in source order, so a new member in the text needs its row at the
// same place in the table, and the fixed indices after the loop must move with it.
TEST(JavaDeclarations, FindsEveryDeclarationWithItsPlaceAndQualifiedName) {
  const std::string text =
      "package p;\n"
      "\n"
      "public class Outer<T> extends Base<T> implements Runnable, java.io.Closeable {\n"
      "  int a, b[];\n"
      "  Outer(int x) { }\n"
      "  <U> Outer(U u, String... rest) { }\n"
      "  static <R extends Comparable<R>> R max(\n"
      "      final @Deprecated java.util.List<? extends R> items, int[] xs)\n"
      "      throws Exception {\n"
      "    new Thread() { public void run() {} };\n"
      "    class Local { void inLocal() {} }\n"
      "    return null;\n"
      "  }\n"
      "  int f()[] { return null; }\n"
      "  enum Color { RED { void paint() {} }, GREEN(1); Color() {} Color(int v) {} }\n"
      "  record Point(int x, int y) { Point { } }\n"
      "  @interface Marker { String value() default \"\"; }\n"
      "  interface Shape { double area(); }\n"
      "  public void run() {}\n"
      "}\n";
  // The line and column are those of the name, not of the first modifier: `Outer` stands at 3:14
  // although its declaration starts with `public` at 3:1. The end line is that of the closing
  // brace or semicolon.
  struct Expected {
    DK kind;
    std::string_view name;
    std::uint64_t line;
    std::uint64_t column;
    std::uint64_t end_line;
    // Owns its text because some rows are built by joining strings, such as max + ".Local"; a view
    // would be left pointing at a destroyed temporary.
    std::string qualified_name;
  };
  // A parameter list in a qualified name keeps only the types: `final`, `@Deprecated`, the
  // package-free parameter names and the space after the comma are gone, while `java.util.List<?
  // extends R>` stays as written. Overloads are told apart by this part.
  const std::string max = "p.Outer#max(java.util.List<? extends R>,int[])";
  // Nested types join with a dot and members with `#`. An anonymous body or an enum constant's
  // body adds `$1`, so `run` inside `max` becomes the method's name plus `$1#run()`. Record
  // components count as fields, and a compact constructor has an empty parameter list. Parameters
  // of methods and constructors get no rows.
  const Expected expected[] = {
      {DK::class_type, "Outer", 3, 14, 20, "p.Outer"},
      {DK::field, "a", 4, 7, 4, "p.Outer#a"},
      {DK::field, "b", 4, 10, 4, "p.Outer#b"},
      {DK::constructor, "Outer", 5, 3, 5, "p.Outer#Outer(int)"},
      {DK::constructor, "Outer", 6, 7, 6, "p.Outer#Outer(U,String...)"},
      {DK::method, "max", 7, 38, 13, max},
      {DK::method, "run", 10, 32, 10, max + "$1#run()"},
      {DK::class_type, "Local", 11, 11, 11, max + ".Local"},
      {DK::method, "inLocal", 11, 24, 11, max + ".Local#inLocal()"},
      {DK::method, "f", 14, 7, 14, "p.Outer#f()"},
      {DK::enum_type, "Color", 15, 8, 15, "p.Outer.Color"},
      {DK::enum_constant, "RED", 15, 16, 15, "p.Outer.Color#RED"},
      {DK::method, "paint", 15, 27, 15, "p.Outer.Color#RED$1#paint()"},
      {DK::enum_constant, "GREEN", 15, 41, 15, "p.Outer.Color#GREEN"},
      {DK::constructor, "Color", 15, 51, 15, "p.Outer.Color#Color()"},
      {DK::constructor, "Color", 15, 62, 15, "p.Outer.Color#Color(int)"},
      {DK::record_type, "Point", 16, 10, 16, "p.Outer.Point"},
      {DK::field, "x", 16, 20, 16, "p.Outer.Point#x"},
      {DK::field, "y", 16, 27, 16, "p.Outer.Point#y"},
      {DK::constructor, "Point", 16, 32, 16, "p.Outer.Point#Point()"},
      {DK::annotation_type, "Marker", 17, 14, 17, "p.Outer.Marker"},
      {DK::method, "value", 17, 30, 17, "p.Outer.Marker#value()"},
      {DK::interface_type, "Shape", 18, 13, 18, "p.Outer.Shape"},
      {DK::method, "area", 18, 28, 18, "p.Outer.Shape#area()"},
      {DK::method, "run", 19, 15, 19, "p.Outer#run()"},
  };
  const std::vector<JavaDeclaration> found = java_declarations(text);
  // Stops the test on a wrong count, because the loop indexes both lists with the same i.
  ASSERT_EQ(found.size(), std::size(expected));
  for (std::size_t i = 0; i < found.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "declaration " << i << ": " << found[i].qualified_name);
    EXPECT_EQ(found[i].kind, expected[i].kind);
    EXPECT_EQ(found[i].name, expected[i].name);
    EXPECT_EQ(found[i].line, expected[i].line);
    EXPECT_EQ(found[i].column, expected[i].column);
    EXPECT_EQ(found[i].end_line, expected[i].end_line);
    EXPECT_EQ(found[i].qualified_name, expected[i].qualified_name);
  }
  EXPECT_EQ(found[0].signature,
            "public class Outer<T> extends Base<T> implements Runnable, java.io.Closeable");
  // Supertypes lose their type arguments, so `Base<T>` gives "Base", but a written package stays.
  // `extends` and `implements` feed one list in source order.
  EXPECT_THAT(found[0].supertypes, ElementsAre("Base", "Runnable", "java.io.Closeable"));
  // Fields declared together share the text of the whole declaration, so `a` and `b` have equal
  // signatures and differ only in name and place.
  EXPECT_EQ(found[1].signature, "int a, b[]");
  EXPECT_EQ(found[2].signature, "int a, b[]");
  // Each line break with its indentation folds into one space, even after the opening parenthesis,
  // and the body is left out.
  EXPECT_EQ(found[5].signature,
            "static <R extends Comparable<R>> R max( final @Deprecated java.util.List<? extends R> "
            "items, int[] xs) throws Exception");
  EXPECT_EQ(found[11].signature, "RED");
  EXPECT_EQ(found[13].signature, "GREEN(1)");
  EXPECT_EQ(found[17].signature, "int x");
  EXPECT_EQ(found[21].signature, "String value() default \"\"");
  // The begin fields point at the first token, here the modifier `static`, and end_offset is one
  // past the closing brace, so end_offset - 1 is the brace itself.
  EXPECT_EQ(found[5].begin_line, 7u);
  EXPECT_EQ(text.substr(found[5].begin_offset, 6), "static");
  EXPECT_EQ(text.substr(found[5].end_offset - 1, 1), "}");
}

// Each text holds class A with one member, so found[1] is the member whose signature is under
// test.
TEST(JavaDeclarations, SignatureLeavesOutCommentsAndWhiteSpaceAndStopsAt400Bytes) {
  // Longer than the 400-byte limit by itself, so the cut must fall inside the literal.
  const std::string long_text(500, 'x');
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";  // é: two bytes each
  struct Case {
    std::string text;
    std::string signature;
  };
  const Case cases[] = {
      {"class A { /** doc */ @Ann(\"a   b\")\n  public /* c */ void\n\tf(int /* x */ a)\n"
       "  throws E { } }",
       "@Ann(\"a b\") public void f(int a) throws E"},
      {"class A { int a/*c*/=1; }", "int a =1"},
      {"class A { String s = \"\"\"\n    two\n    lines\"\"\"; }",
       "String s = \"\"\" two lines\"\"\""},
      {"class A { String s = \"" + long_text + "\"; }",
       "String s = \"" + long_text.substr(0, 400 - 12)},
      {"class A { String s = \"" + wide + "\"; }",
       "String s = \"" + wide.substr(0, 388)},  // 388 is even: é stays whole
      {"class A { String s = \"x" + wide + "\"; }",
       "String s = \"x" + wide.substr(0, 386)},  // cut before the é that would pass 400
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "text=" << c.text.substr(0, 60));
    const std::vector<JavaDeclaration> found = java_declarations(c.text);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].signature, c.signature);
    // An upper bound and not an equality, since a cut that keeps a character whole may stop short
    // of 400.
    EXPECT_LE(found[1].signature.size(), 400u);
  }
}

// The first escape is a line feed, so it ends the `//` comment and makes `Hidden` a real class,
// yet it adds no line to the count.
TEST(JavaDeclarations, ReadsUnicodeEscapesAsTheCompilerDoes) {
  // Names are translated; lines and columns are those of the raw text.
  const std::string text =
      "// ends here:\\u000a class Hidden {}\n"
      "\\u0063lass Caf\\u00e9 {\n"
      "  int \\uuu0061, \\ud835\\udc9c;\n"
      "  String s = \"\\\\u0022 is no escape\"; int after;\n"
      "}\n";
  const std::vector<JavaDeclaration> found = java_declarations(text);
  ASSERT_EQ(found.size(), 6u);
  EXPECT_EQ(found[0].name, "Hidden");
  EXPECT_EQ(found[0].line, 1u);
  // Counted in raw characters: 13 for `// ends here:`, 6 for the escape, then a space, `class` and
  // another space take 7, which puts the name at 27.
  EXPECT_EQ(found[0].column, 27u);
  EXPECT_EQ(found[1].name, "Caf\xC3\xA9");
  EXPECT_EQ(found[1].qualified_name, "Caf\xC3\xA9");
  EXPECT_EQ(found[1].line, 2u);
  EXPECT_EQ(found[1].column, 12u);
  EXPECT_EQ(found[1].signature, "class Caf\xC3\xA9");
  EXPECT_EQ(found[2].name, "a");
  EXPECT_EQ(found[2].column, 7u);
  EXPECT_EQ(found[3].name, "\xF0\x9D\x92\x9C");
  EXPECT_EQ(found[3].column, 17u);
  EXPECT_EQ(found[4].name, "s");
  EXPECT_EQ(found[5].name, "after");
  EXPECT_EQ(found[5].line, 4u);
  // Five raw line breaks end five lines; counting the escaped line feed as well would give 6.
  EXPECT_EQ(found[1].end_line, 5u);
}

// `sealed`, `non-sealed`, `permits`, `record`, `when` and `yield` are ordinary identifiers in
// other places, so the scan has to read them by context. The pattern `Point(int x, int y)` must
// give neither a method nor fields, and the local variable called `yield` must not show up either.
TEST(JavaDeclarations, ReadsTheNewerConstructs) {
  const std::string text =
      "sealed interface S permits A, B {}\n"
      "non-sealed class A implements S {}\n"
      "final class B implements S {\n"
      "  int kind(Object o) {\n"
      "    return switch (o) {\n"
      "      case Point(int x, int y) when x > 0 -> { yield x; }\n"
      "      case String s -> s.length();\n"
      "      default -> { int yield = 1; yield yield; }\n"
      "    };\n"
      "  }\n"
      "  record Point(int x, int y) {}\n"
      "  int after;\n"
      "}\n";
  std::vector<std::string> names;
  for (const JavaDeclaration& declaration : java_declarations(text)) {
    names.push_back(std::string(wire_name(declaration.kind)) + " " + declaration.qualified_name);
  }
  EXPECT_THAT(names,
              ElementsAre("interface S", "class A", "class B", "method B#kind(Object)",
                          "record B.Point", "field B.Point#x", "field B.Point#y", "field B#after"));
  const std::vector<JavaDeclaration> found = java_declarations(text);
  EXPECT_EQ(found[0].signature, "sealed interface S permits A, B");
  EXPECT_TRUE(found[0].supertypes.empty()) << "permits names subtypes, not supertypes";
  EXPECT_EQ(found[1].signature, "non-sealed class A implements S");
}

// Text the scan cannot read as Java still ends the scan with an answer, in linear work.
TEST(JavaDeclarations, SurvivesHostileText) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t declarations;
  };
  auto repeat = [](std::string_view part, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
  };
  // The NUL case passes its length, 33, because building a string from the bare literal would stop
  // at the first NUL. The large repeats matter for their size: with short ones, work that grows
  // with the square of the length would still fit the step bound.
  const Case cases[] = {
      {"only comments", "// class A {}\n/* class B {} */\n/** class C {} */", 0},
      {"unterminated string", "class A { String s = \"open\n int after; }", 2},
      {"unterminated comment", "class A { int a; /* open class B {}", 2},
      {"unterminated text block", "class A { String s = \"\"\"\n class B {} ", 2},
      {"NUL bytes", std::string("class A {\0 int\0 a; void f() {\0} }", 33), 2},
      {"stray closers", "class A { ) ] } } int x; class B { void f() { ) ] } }", 3},
      {"deep parentheses", "class A { int a = " + repeat("(", 200000) + "; }", 2},
      {"deep braces", "class A { void f() " + repeat("{", 200000), 2},
      {"deep annotations", "class A { @X(" + repeat("@X(", 100000) + " int f; }", 1},
      {"deep anonymous classes", "class A { Object o = " + repeat("new A() { Object o = ", 50000),
       0},  // counted below: only the levels the scan nests into
      {"deep classes", repeat("class A { ", 100000), 0},
      {"open generics", "class A { int a = " + repeat("b < c ", 100000) + "; }", 2},
      {"open lambda parameters", "class A { Object a = f" + repeat("((x, ", 50000), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JavaOutline outline = java_outline(c.text);
    // A count of 0 skips this comparison; the step, UTF-8 and offset checks below still apply.
    if (c.declarations != 0) {
      EXPECT_EQ(outline.declarations.size(), c.declarations);
    }
    // Bounds the work per byte, not the time, so the result does not depend on the machine. The
    // open generics case is about 600,000 bytes, which allows some 48 million steps. Looking ahead
    // to the end of the text from each of its 100,000 `<` signs would take about 30 billion. The
    // added 1 leaves a budget even for an empty text.
    EXPECT_LE(outline.work.steps, 80 * (c.text.size() + 1));
    for (const JavaDeclaration& declaration : outline.declarations) {
      // Guards against a cut in the middle of a character.
      EXPECT_TRUE(is_valid_utf8(declaration.signature));
      // A declaration whose closing brace never comes must still end within the text, so that
      // callers can take a substring with its offsets.
      EXPECT_LE(declaration.end_offset, c.text.size());
    }
    // Only has to return: the region in the middle of such a text is not compared.
    const JavaRegions regions(c.text);
    (void)regions.at(c.text.size() / 2);
  }
}

// What a scan declares must not depend on whether it collects references or call sites too:
// the fuzz target found texts where reading names one way left other brackets open.
TEST(JavaDeclarations, AreTheSameWhetherOrNotSitesAreCollected) {
  const std::string cases[] = {
      "@(n r<[>.{]}B\rclass r",  // a declared name before `<`, and a `[` that stays open
      "enum S{{::<enum S",       // `::<` before what is no type argument
      "class A { void f() { x.<T>g(); a.<class B {} }; int after; }",
      "class A { Map<K, V> m = new HashMap<K, V>(), n; int x = a < b ? 1 : 2, y; }",
      "class A { void f() { final class L {} @Deprecated record R(int x) {} new A() { int i; }; } "
      "}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const std::vector<JavaDeclaration> alone = java_declarations(text);
    const std::vector<JavaDeclaration> with_sites = java_outline(text).declarations;
    ASSERT_EQ(alone.size(), with_sites.size());
    for (std::size_t i = 0; i < alone.size(); ++i) {
      // Names alone could agree while a bracket is matched differently; that would show as a moved
      // end_offset or a changed signature.
      EXPECT_EQ(alone[i].qualified_name, with_sites[i].qualified_name);
      EXPECT_EQ(alone[i].offset, with_sites[i].offset);
      EXPECT_EQ(alone[i].end_offset, with_sites[i].end_offset);
      EXPECT_EQ(alone[i].signature, with_sites[i].signature);
    }
  }
  // Agreement of the two scans does not prove either right, so the last text is also checked
  // against fixed names. The local class and record sit under `A#f()` with a dot, and the field of
  // the anonymous body sits under `$1`.
  std::vector<std::string> names;
  for (const JavaDeclaration& declaration : java_declarations(cases[4])) {
    names.push_back(declaration.qualified_name);
  }
  EXPECT_THAT(names, ElementsAre("A", "A#f()", "A#f().L", "A#f().R", "A#f().R#x", "A#f()$1#i"));
}

// A string and a comment of 32 MiB each stand on one line, so positions far past 16 bits and
// tokens of extreme length are covered. The field after them proves that the scan got past both.
TEST(JavaDeclarations, ReadsA64MegabyteLine) {
  std::string text = "class A { int first; String s = \"";
  text.append(32u << 20, 'x');
  text += "\"; /* ";
  text.append(32u << 20, '*');
  text += " */ int last; }";
  const std::vector<JavaDeclaration> found = java_declarations(text);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[3].name, "last");
  EXPECT_EQ(found[3].line, 1u);
  // The text ends in `last; }`, 7 characters, so the name starts at offset size - 7, which is
  // column size - 6.
  EXPECT_EQ(found[3].column, text.size() - 6);
  EXPECT_EQ(found[2].signature.size(), 400u) << "the string's field stops at 400 bytes";
}

// Files are scanned on a pool: scans at once on many threads give what one thread gives.
TEST(JavaDeclarations, ScansOnManyThreadsAtOnceAsOnOne) {
  std::vector<std::string> texts;
  std::error_code error;
  // With the error code given, a directory that can't be opened gives an empty range instead of an
  // exception, and the assertion after the loop reports it.
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(ADAPTER_TEST_DATA) + "/syntax", error)) {
    // Binary mode keeps the bytes as stored, since text mode may change line ends on some
    // platforms.
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    texts.push_back(text.str());
  }
  ASSERT_FALSE(error) << error.message();
  // Without any text the comparisons below would run zero times and the test would pass without
  // checking anything.
  ASSERT_FALSE(texts.empty());
  // Folds declarations, calls and references into one string, so one comparison per text covers
  // three kinds of scan.
  auto summary = [](const std::string& text) {
    std::string out;
    const JavaOutline outline = java_outline(text);
    for (const JavaDeclaration& d : outline.declarations) {
      out += d.qualified_name + " " + std::to_string(d.line) + " " + d.signature + "\n";
    }
    for (const JavaCall& call : outline.calls) out += call.caller + " " + call.callee + "\n";
    for (const JavaReference& r : java_references(text, "helper")) out += r.enclosing + "\n";
    return out;
  };
  std::vector<std::string> alone;
  for (const std::string& text : texts) alone.push_back(summary(text));
  // Sized before the threads start, since each thread holds a reference to its own element and
  // growth of the outer vector would move the elements. No two threads write to the same element,
  // and the texts are only read, so no lock is needed.
  std::vector<std::vector<std::string>> together(8);
  std::vector<std::thread> threads;
  for (auto& found : together) {
    threads.emplace_back([&] {
      for (int round = 0; round < 4; ++round) {
        for (const std::string& text : texts) found.push_back(summary(text));
      }
    });
  }
  // Joined before the results are read, which also keeps the expectations on the main thread.
  for (std::thread& thread : threads) thread.join();
  for (const auto& found : together) {
    for (std::size_t i = 0; i < found.size(); ++i) {
      // A thread goes through the texts in order four times, so result i belongs to text i modulo
      // their number: with three texts, result 7 belongs to text 1.
      EXPECT_EQ(found[i], alone[i % texts.size()]);
    }
  }
}

// The parts of a reference that the tests compare. The defaulted equality lets ElementsAre match
// whole values.
struct Occurrence {
  std::uint64_t line;
  std::uint64_t column;
  RK kind;
  std::string enclosing;
  friend bool operator==(const Occurrence&, const Occurrence&) = default;
};

// GoogleTest finds this by argument lookup and uses it to print a mismatch in readable form
// instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Occurrence& o) {
  return out << o.line << ":" << o.column << " " << wire_name(o.kind) << " in '" << o.enclosing
             << "'";
}

std::vector<Occurrence> occurrences(std::string_view text, std::string_view name) {
  std::vector<Occurrence> found;
  for (const JavaReference& reference : java_references(text, name)) {
    found.push_back({reference.line, reference.column, reference.kind, reference.enclosing});
  }
  return found;
}

TEST(JavaReferences, TellsEachUseOfANameApart) {
  const std::string text =
      "import p.Foo;\n"
      "@Foo class Bar extends Foo implements Foo.Inner {\n"
      "  Foo field = new Foo();\n"
      "  Foo method(Foo p) throws Foo {\n"
      "    Foo.bar();\n"
      "    p.Foo();\n"
      "    Object o = (Foo) p;\n"
      "    if (o instanceof Foo f) {}\n"
      "    Runnable r = Foo::new; r = this::Foo;\n"
      "    List<Foo> l = new ArrayList<Foo>();\n"
      "    int Foo = 1; Foo++;\n"
      "    String s = \"Foo\"; // Foo\n"
      "    return new a.b.Foo<>();\n"
      "  }\n"
      "  void Foo() {}\n"
      "}\n";
  const std::string method = "Bar#method(Foo)";
  EXPECT_THAT(
      occurrences(text, "Foo"),
      ElementsAre(Occurrence{1, 10, RK::import, ""}, Occurrence{2, 2, RK::annotation, "Bar"},
                  Occurrence{2, 24, RK::supertype, "Bar"}, Occurrence{2, 39, RK::supertype, "Bar"},
                  Occurrence{3, 3, RK::type, "Bar#field"},
                  Occurrence{3, 19, RK::instance_creation, "Bar#field"},
                  Occurrence{4, 3, RK::type, method}, Occurrence{4, 14, RK::type, method},
                  Occurrence{4, 28, RK::type, method}, Occurrence{5, 5, RK::other, method},
                  Occurrence{6, 7, RK::call, method}, Occurrence{7, 17, RK::type, method},
                  Occurrence{8, 22, RK::type, method}, Occurrence{9, 18, RK::other, method},
                  Occurrence{9, 38, RK::method_reference, method},
                  Occurrence{10, 10, RK::type, method}, Occurrence{10, 33, RK::type, method},
                  Occurrence{11, 9, RK::declaration, method}, Occurrence{11, 18, RK::other, method},
                  Occurrence{13, 20, RK::instance_creation, method},
                  Occurrence{15, 8, RK::declaration, "Bar"}));
  const std::vector<JavaReference> first = java_references(text, "Foo");
  EXPECT_EQ(first[0].text, "import p.Foo;");
  EXPECT_TRUE(java_references(text, "Absent").empty());
  // An empty name matches nothing, rather than every position.
  EXPECT_TRUE(java_references(text, "").empty());
}

// Matching respects case, so `Point` and `point` split the same text into types and variables.
// Columns are dropped here: two uses on one line appear as two entries in source order.
TEST(JavaReferences, ReadsPatternsLambdasAndContextualKeywords) {
  const std::string text =
      "class A {\n"
      "  int f(Object o) {\n"
      "    int yield = 0;\n"
      "    Function<Point, Point> id = point -> point;\n"
      "    BiFunction<Integer, Integer, Integer> add = (point, b) -> point + b;\n"
      "    var point = 1;\n"
      "    return switch (o) {\n"
      "      case Point(var x, Point(int point, var q)) when point > 0 -> { yield yield; }\n"
      "      case Point point -> point.x();\n"
      "      default -> 0;\n"
      "    };\n"
      "  }\n"
      "}\n";
  std::vector<std::string> kinds;
  for (const JavaReference& reference : java_references(text, "Point")) {
    kinds.push_back(std::to_string(reference.line) + " " + std::string(wire_name(reference.kind)));
  }
  EXPECT_THAT(kinds, ElementsAre("4 type", "4 type", "8 type", "8 type", "9 type"))
      << "a record pattern is a type, not a call";
  kinds.clear();
  for (const JavaReference& reference : java_references(text, "point")) {
    kinds.push_back(std::to_string(reference.line) + " " + std::string(wire_name(reference.kind)));
  }
  EXPECT_THAT(kinds,
              ElementsAre("4 declaration", "4 other", "5 declaration", "5 other", "6 declaration",
                          "8 declaration", "8 other", "9 declaration", "9 other"));
  kinds.clear();
  for (const JavaReference& reference : java_references(text, "yield")) {
    kinds.push_back(std::to_string(reference.line) + " " + std::string(wire_name(reference.kind)));
  }
  EXPECT_THAT(kinds, ElementsAre("3 declaration", "8 other")) << "the statement is no use";
  EXPECT_TRUE(java_references(text, "var").empty());
  EXPECT_TRUE(java_references(text, "when").empty());
}

// Callers are matched by the simple name of the callee, but callees are looked up by the method
// that contains them, where a qualifier or a parameter list narrows the choice.
TEST(JavaCalls, FindsCallersAndCalleesByName) {
  const std::string text =
      "package p;\n"
      "class A {\n"
      "  void a() { b(); new B(); }\n"
      "  void b() { c(); Runnable r = () -> d(); }\n"
      "  void c() { a(); this.b(); }\n"
      "  void c(int x) { }\n"
      "}\n";
  // Renders a site as "line:column caller -> kind callee", so a failed match shows the whole site.
  auto sites = [](const std::vector<JavaCall>& calls) {
    std::vector<std::string> out;
    for (const JavaCall& call : calls) {
      out.push_back(std::to_string(call.line) + ":" + std::to_string(call.column) + " " +
                    call.caller + " -> " + std::string(wire_name(call.kind)) + " " + call.callee);
    }
    return out;
  };
  EXPECT_THAT(sites(java_callers(text, "b")),
              ElementsAre("3:14 p.A#a() -> call b", "5:24 p.A#c() -> call b"));
  EXPECT_THAT(sites(java_callers(text, "p.A#b()")),
              ElementsAre("3:14 p.A#a() -> call b", "5:24 p.A#c() -> call b"))
      << "by name: the qualified name only names the method";
  EXPECT_THAT(sites(java_callers(text, "B")), ElementsAre("3:23 p.A#a() -> new B"));
  // The partial qualifier `A` is enough to match `p.A#b()`. The call to `d` stands in a lambda and
  // is credited to the method around it.
  EXPECT_THAT(sites(java_callees(text, "A.b")),
              ElementsAre("4:14 p.A#b() -> call c", "4:38 p.A#b() -> call d"));
  EXPECT_THAT(sites(java_callees(text, "a")),
              ElementsAre("3:14 p.A#a() -> call b", "3:23 p.A#a() -> new B"));
  // The bare name covers both overloads, but only `c()` holds calls. With `(int)` added, just the
  // empty overload matches and the list is empty.
  EXPECT_THAT(sites(java_callees(text, "c")),
              ElementsAre("5:14 p.A#c() -> call a", "5:24 p.A#c() -> call b"));
  EXPECT_THAT(sites(java_callees(text, "p.A#c(int)")), ElementsAre());
  EXPECT_THAT(sites(java_callees(text, "Other.b")), ElementsAre());
  EXPECT_EQ(java_call_sites(text).size(), 6u);
}

TEST(JavaRegions, PlacesOffsetsInCodeCommentsOrLiterals) {
  const std::string text = "int a; // note\nString s = \"x\\u0041y\"; /* b */ char c = 'q';";
  const JavaRegions regions(text);
  struct Case {
    std::string_view near;
    JavaRegion region;
  };
  const Case cases[] = {{"int a", JavaRegion::code},   {"// note", JavaRegion::comment},
                        {"note", JavaRegion::comment}, {"String", JavaRegion::code},
                        {"\"x", JavaRegion::literal},  {"y\"", JavaRegion::literal},
                        {"; /*", JavaRegion::code},    {"b */", JavaRegion::comment},
                        {"'q'", JavaRegion::literal},  {" = 'q", JavaRegion::code}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.near);
    EXPECT_EQ(regions.at(text.find(c.near)), c.region);
  }
  EXPECT_EQ(regions.at(text.find("\\u0041")), JavaRegion::literal);
  // An escaped quote ends a string as a quote does.
  const JavaRegions quoted("s = \"a\\u0022 + b;");
  // Offsets stay raw here too: the escape fills bytes 6 to 11, a space follows at 12, and the plus
  // sign is at 13.
  EXPECT_EQ(quoted.at(13), JavaRegion::code);  // the `+`

  const std::string source =
      "class A {\n  int f;\n  void g() { int local; }\n  int a = one(), b = two();\n}\n";
  const std::vector<JavaDeclaration> found = java_declarations(source);
  // A local variable is no declaration of its own, so the method is the answer. A field's range
  // covers its type and its initializer, and in a shared declaration `two()` still goes to `b` and
  // not to `a`. The last byte is the line feed after the closing brace, outside the class.
  EXPECT_EQ(enclosing_declaration(found, source.find("local")), "A#g()");
  EXPECT_EQ(enclosing_declaration(found, source.find("int f")), "A#f");
  EXPECT_EQ(enclosing_declaration(found, source.find("one")), "A#a");
  EXPECT_EQ(enclosing_declaration(found, source.find("two")), "A#b");
  EXPECT_EQ(enclosing_declaration(found, source.find("{")), "A");
  EXPECT_EQ(enclosing_declaration(found, source.size() - 1), "");
}

// A file is passed over only when no translation of its escapes can spell the name: an escape
// of one of its letters, or any beyond ASCII for a name beyond ASCII, sends it to the scan.
TEST(MayHoldName, PassesOverOnlyFilesThatCannotSpellTheName) {
  struct Case {
    std::string_view text;
    std::string_view name;
    bool may;
  };
  const Case cases[] = {
      {"int putVal;", "putVal", true},
      {"int \\u0070utVal;", "putVal", true},
      {"int p\\uuu0075tVal;", "putVal", true},
      {"char c = '\\u0000'; String s = \"\\u00e9\";", "putVal", false},
      {"char c = '\\u0041';", "putVal", false},
      {"String s = \"\\\\u0070utVal\";", "putVal", false},  // \\u is no escape
      {"int gr\\u00f6\\u00dfe;", "gr\u00F6\u00DFe", true},
      {"", "putVal", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(may_hold_name(c.text, c.name), c.may);
    // Whatever the shortcut says, the scan agrees where it looks.
    if (!c.may) {
      EXPECT_EQ(JavaSource(c.text).text().find(c.name), std::string_view::npos);
    }
  }
  // The scan itself finds a name spelled with an escape, so passing such a file over would lose a
  // real match.
  EXPECT_EQ(java_references("class A { int \\u0070utVal; }", "putVal").size(), 1u);
}

// A scan kept to a number of records stops once it passes it, whatever the file holds.
TEST(JavaScannedAtMost, StopsOnceItHoldsMoreThanItMay) {
  // Holds 200,002 declarations: the class, the fields f0 to f199999 and the method.
  std::string text = "class A { int f0";
  for (int i = 1; i < 200'000; ++i) text += ", f" + std::to_string(i);
  text += "; void m() { m(); m(); m(); } }";
  const JavaScanned<JavaDeclaration> declarations = java_declarations_at_most(text, 100);
  EXPECT_TRUE(declarations.stopped);
  ASSERT_EQ(declarations.records.size(), 100u);
  // The class takes the first of the 100 records, so the last one is the 99th field, f98.
  EXPECT_EQ(declarations.records[99].name, "f98");
  // A limit equal to the true count is not a stop: the flag means that at least one more record
  // exists. The pairs 999 and 1000, then 1999 and 2000, test the same edge for callers and
  // callees.
  const JavaScanned<JavaDeclaration> all = java_declarations_at_most(text, 200'002);
  EXPECT_FALSE(all.stopped);
  EXPECT_EQ(all.records.size(), 200'002u);

  std::string names = "class B { void m() {";
  for (int i = 0; i < 1000; ++i) names += " x(); y();";
  names += " } }";
  const JavaScanned<JavaReference> references = java_references_at_most(names, "x", 10);
  EXPECT_TRUE(references.stopped);
  EXPECT_EQ(references.records.size(), 10u);
  EXPECT_FALSE(java_references_at_most(names, "x", 1000).stopped);
  EXPECT_TRUE(java_callers_at_most(names, "x", 999).stopped);
  EXPECT_EQ(java_callers_at_most(names, "x", 1000).records.size(), 1000u);
  // Callees of `m` count both the 1000 calls to `x` and the 1000 to `y`, hence twice the limit
  // used for callers of `x`.
  EXPECT_TRUE(java_callees_at_most(names, "m", 1999).stopped);
  EXPECT_EQ(java_callees_at_most(names, "m", 2000).records.size(), 2000u);
}

}  // namespace
}  // namespace adapter
