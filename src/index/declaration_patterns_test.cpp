/*
 * Feeds single lines to scan_line and compares the class name and the method name it finds, or
 * their absence, with tables of expected results. The first two tests settle what counts as white
 * space, as a word boundary and as part of a name. The third repeats a few lines on several
 * threads and counts wrong answers, and the last uses very long lines. Outside the threaded test,
 * the cases go through expect_declarations.
 */
#include "index/declaration_patterns.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace adapter {
namespace {

// An empty optional, written {}, means that nothing of that kind is declared, which is not the
// same as an empty name.
struct Case {
  std::string line;
  std::optional<std::string> class_name;
  std::optional<std::string> method_name;
};

void expect_declarations(const Case& c) {
  // The trace is cut to 80 bytes because some lines run to hundreds of thousands.
  SCOPED_TRACE(testing::PrintToString(c.line.size() > 80 ? c.line.substr(0, 80) : c.line));
  const LineDeclarations found = scan_line(c.line);
  // The names found are views into c.line; they are copied into optional strings so that both
  // sides have one type and "none" equals only "none".
  EXPECT_EQ(found.class_name ? std::optional<std::string>(*found.class_name) : std::nullopt,
            c.class_name);
  EXPECT_EQ(found.method_name ? std::optional<std::string>(*found.method_name) : std::nullopt,
            c.method_name);
}

TEST(ScanLine, TakesUnicodeWhiteSpaceAndWordBoundaries) {
  // In "xclass Foo class Bar" the match at byte 1 follows a letter, so the search resumes at byte
  // 2 and finds "Bar". A line such as "class Foo { void f() {" gives no method, since the type
  // part of the expression admits no "{".
  const Case cases[] = {
      {"class\u00A0Nbsp", "Nbsp", {}},
      {"class\u2003EmSpace", "EmSpace", {}},
      {"class\u200BZeroWidth", {}, {}},  // U+200B is not White_Space
      {"\u00E9class Foo", {}, {}},       // a letter before the keyword: no boundary
      {"\u0663class Foo", {}, {}},       // an Arabic-Indic digit is a word character
      {"\u200Dclass Foo", {}, {}},       // so is the zero-width joiner
      {"\u00B2class Foo", "Foo", {}},    // a superscript digit is not
      {"_class Foo", {}, {}},
      {"$class Foo", "Foo", {}},
      // The leftmost match without a boundary is passed over, not the rest of the line.
      {"xclass Foo class Bar", "Bar", {}},
      {"subclass A interface B", "B", {}},
      {"classclass X", {}, {}},
      {"enum\u3000E {", "E", {}},
      {"\u3000public\u00A0void\u2000run()\u205F{\u2029", {}, "run"},
      {"void run()\u00A0{\u0085", {}, "run"},
      {"void run() {\u200B", {}, {}},
      {"void run() { x", {}, {}},
      {"class Foo { void f() {", "Foo", {}},
      {"public class Run { public void run() {", "Run", {}},
      {"enum E { A; void f() {", "E", {}},
      {"interface I { void f(int x) {", "I", {}},
      {"static void interfaceName() {", {}, "interfaceName"},
      {"void classify() { class Local", "Local", {}},
  };
  for (const Case& c : cases) expect_declarations(c);
}

// The names are taken from the bounds of the match rather than from its groups.
TEST(ScanLine, TakesTheWholeNameAndNothingAroundIt) {
  // In "public Foo_Bar9 (int x) {" the word "public" is taken as the type, so a constructor with a
  // modifier counts as a method. "void f(g(x)) {" fails because the arguments end at the first
  // ")", and a second one stands where "{" is due.
  const Case cases[] = {
      {"class Foo$Bar {", "Foo", {}},
      {"class Foo9_x<T> {", "Foo9_x", {}},
      {"interface\tI2 extends J {", "I2", {}},
      {"enum E1{", "E1", {}},
      {"class 9Foo", {}, {}},
      {"class A_ class B", "A_", {}},
      {"x = Foo.class; class Real", "Real", {}},
      {"public Foo_Bar9 (int x) {", {}, "Foo_Bar9"},
      {"List<String> get\u00A0\u2003(int a) {", {}, "get"},
      {"int[] a2b(){", {}, "a2b"},
      {"Map<K, V> m(Map<K, V> in) {", {}, "m"},
      {"public static final synchronized void _x_() {", {}, "_x_"},
      {"  void f(int a, String b)  {  ", {}, "f"},
      {"void f(g(x)) {", {}, {}},
      {"void if() {", {}, {}},
      {"void iff() {", {}, "iff"},
      {"class C { void f() {", "C", {}},
  };
  for (const Case& c : cases) expect_declarations(c);
}

// Each thread searches with its own copy of the expressions; the answers must not depend on it.
TEST(ScanLine, GivesTheSameAnswersOnManyThreadsAtOnce) {
  const Case cases[] = {
      {"public class Foo {", "Foo", {}},
      {"    public static void main(String[] args) {", {}, "main"},
      {"enum\u3000E { void f() {", "E", {}},
      {"} else if (x) {", {}, {}},
  };
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // The lambda uses the cases and the counter by reference, so every thread must be joined
    // before the test returns.
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        for (const Case& c : cases) {
          const LineDeclarations found = scan_line(c.line);
          const auto text = [](std::optional<std::string_view> name) {
            return name ? std::optional<std::string>(*name) : std::nullopt;
          };
          if (text(found.class_name) != c.class_name || text(found.method_name) != c.method_name) {
            ++wrong;
          }
        }
      }
    });
  }
  // The counter is read only after all 6400 scans (8 threads, 200 rounds, 4 lines) are done.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ScanLine, FinishesOnHostileLinesInLinearTime) {
  const std::string spaces(100000, ' ');
  const std::string angles(10000, '<');
  // Grows to 400,007 bytes, long enough for work that rises with the square of the length to show.
  std::string words = "public ";
  for (int i = 0; i < 200000; ++i) words += "a ";
  // "x() {" after the spaces matches only on the untrimmed line, where the indentation supplies
  // the type. In the last case a second ")" spoils the match near the very end, after almost the
  // whole line has been accepted.
  const Case cases[] = {
      {spaces + "x", {}, {}},
      {spaces + "x() {", {}, "x"},  // the type group admits spaces
      {"class" + spaces + "x", "x", {}},
      {"public " + angles + " f() {", {}, "f"},
      {"class " + angles, {}, {}},
      {words + "f() {", {}, "f"},
      {words + "f(" + angles + ") {" + spaces, {}, "f"},
      {words + "f(" + angles + ")) {", {}, {}},
  };
  for (const Case& c : cases) expect_declarations(c);
}

}  // namespace
}  // namespace adapter
