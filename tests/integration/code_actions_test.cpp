// The code.* actions that read, through the real binary on a loopback port: each on a small
// tree, files an attacker would write, confinement, and a large answer read slowly.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "support/envelope_fixtures.hpp"
#include "support/loopback_client.hpp"
#include "support/process_status.hpp"
#include "support/scratch_dir.hpp"
#include "support/service_process.hpp"
#include "support/slow_client.hpp"

namespace adapter::testing_support {
namespace {

namespace fs = std::filesystem;

// The answer's data, decoded; null for an error answer (then `error` holds its error object).
struct Answer {
  // The raw line is kept so that a failed check can print it. It stays empty when the send fails
  // and becomes "<no answer>" when nothing arrives before the deadline.
  std::string line;
  JsonValue data;
  JsonValue error;
};

// Opens a fresh connection for each request, so no call depends on what an earlier one left on a
// socket. An answer that does not decode as JSON leaves `data` and `error` as constructed, with
// the raw text still in `line`. Both members are copied out because `find` points into the local
// decoded value.
Answer ask(std::uint16_t port, std::string_view action, const std::string& payload,
           std::chrono::milliseconds deadline = 60s) {
  LoopbackClient client(port);
  Answer answer;
  if (!client.send(request_line(action, payload) + "\n")) return answer;
  answer.line = client.read_line(deadline).value_or("<no answer>");
  Result<JsonValue> decoded = decode_json(answer.line);
  if (!decoded) return answer;
  if (const JsonValue* data = decoded->find("data")) answer.data = *data;
  if (const JsonValue* error = decoded->find("error")) answer.error = *error;
  return answer;
}

const std::string& text_of(const JsonValue& value, std::string_view key) {
  static const std::string none = "<none>";
  const JsonValue* member = value.find(key);
  return member != nullptr && member->if_string() != nullptr ? *member->if_string() : none;
}

// A missing or non-numeric member reads as 0. The expected lines, columns and totals in these
// tests all start at 1, so 0 cannot pass for one of them.
std::uint64_t number_of(const JsonValue& value, std::string_view key) {
  const JsonValue* member = value.find(key);
  return member != nullptr && member->if_unsigned() != nullptr ? *member->if_unsigned() : 0;
}

// The result refers into `value`, or to a shared empty array when the member is missing or of
// another type. Looping over it is then harmless, but indexing needs a size check first.
const JsonValue::Array& array_of(const JsonValue& value, std::string_view key) {
  static const JsonValue::Array none;
  const JsonValue* member = value.find(key);
  return member != nullptr && member->if_array() != nullptr ? *member->if_array() : none;
}

class CodeActions : public testing::Test {
 protected:
  void SetUp() override {
    work_.write("shop/src/Cart.java",
                "package shop;\n"
                "import java.util.List;\n"
                "/** A cart; total() is what it costs. */\n"
                "public class Cart implements Priced {\n"
                "  private final List<Item> items = new java.util.ArrayList<>();\n"
                "  public long total()\n"
                "      throws IllegalStateException {\n"
                "    long sum = 0;\n"
                "    for (Item item : items) sum += item.price();\n"
                "    return sum;\n"
                "  }\n"
                "  void add(Item item) { items.add(item); log(\"added item\"); }\n"
                "  private static void log(String text) {}\n"
                "}\n");
    work_.write("shop/src/Item.java",
                "package shop;\n"
                "public record Item(String name, long price) {}\n");
    work_.write("shop/src/Priced.java",
                "package shop;\n"
                "interface Priced { long total(); }\n");
    work_.write("shop/src/Shop.java",
                "package shop;\n"
                "class Shop {\n"
                "  long checkout() { Cart cart = new Cart(); cart.add(new Item(\"tea\", 3));\n"
                "    return cart.total(); }\n"
                "}\n");
    // A fatal failure in SetUp keeps the test body from running, so no test talks to a service
    // that did not start.
    ASSERT_TRUE(service_.start()) << service_.stderr_text();
  }

  // Must stay declared before `service_`, whose initializer reads its path. Destruction runs in
  // reverse, so the service goes before its working directory does.
  ScratchDir work_;
  ServiceProcess service_{ADAPTER_BINARY, ServiceOptions{.working_directory = work_.path()}};
};

TEST_F(CodeActions, EachAnswersAsTheSyntaxSaysWithoutAWarmUp) {
  // Declarations by qualified name, ranked: the method split over lines with throws is found.
  Answer ranked = ask(service_.port(), "code.declarations",
                      R"({"path":"shop","name":"Cart.total","match":"ranked","limit":2})");
  // Fatal, because the checks below index both entries.
  ASSERT_EQ(array_of(ranked.data, "files").size(), 2u) << ranked.line;
  const JsonValue& first = array_of(array_of(ranked.data, "files")[0], "declarations")[0];
  // Priced's total() has the name but not the qualifier: it comes second.
  EXPECT_EQ(text_of(array_of(ranked.data, "files")[1], "path"), "src/Priced.java");
  EXPECT_EQ(text_of(first, "qualified_name"), "shop.Cart#total()");
  EXPECT_EQ(text_of(first, "signature"), "public long total() throws IllegalStateException");
  EXPECT_EQ(number_of(first, "line"), 6u);
  EXPECT_EQ(number_of(first, "end_line"), 11u);
  EXPECT_EQ(text_of(first, "match"), "exact");
  EXPECT_EQ(text_of(array_of(ranked.data, "files")[0], "path"), "src/Cart.java");

  // Every declaration: four files, fields and record components included.
  Answer all = ask(service_.port(), "code.declarations", R"({"path":"shop"})");
  std::size_t declarations = 0;
  for (const JsonValue& file : array_of(all.data, "files")) {
    declarations += array_of(file, "declarations").size();
  }
  // Cart has the class, `items`, `total`, `add` and `log` (5); Item the record and its two
  // components (3); Priced and Shop a type and one method each (2 and 2). That makes 12, so a
  // declaration added to the fixture changes this sum.
  EXPECT_EQ(declarations, 5u + 3u + 2u + 2u) << all.line;

  // References: the call, not the comment or the string.
  Answer references = ask(service_.port(), "code.references",
                          R"({"path":"shop","name":"total","kinds":["call","declaration"]})");
  std::vector<std::string> found;
  for (const JsonValue& reference : array_of(references.data, "references")) {
    found.push_back(text_of(reference, "path") + ":" +
                    std::to_string(number_of(reference, "line")) + " " +
                    text_of(reference, "kind") + " in " + text_of(reference, "enclosing"));
  }
  // Sorted so that the check does not depend on the order in which the answer lists the files.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"src/Cart.java:6 declaration in shop.Cart",
                                             "src/Priced.java:2 declaration in shop.Priced",
                                             "src/Shop.java:4 call in shop.Shop#checkout()"}))
      << references.line;

  // Callers and callees, by name.
  Answer callers =
      ask(service_.port(), "code.calls", R"({"path":"shop","name":"add","direction":"callers"})");
  // `items.add` calls a method of java.util.List, not Cart's, yet it counts: calls are matched by
  // name alone, which is what the "name" resolution below states.
  ASSERT_EQ(array_of(callers.data, "calls").size(), 2u) << callers.line;  // cart.add, items.add
  EXPECT_EQ(text_of(callers.data, "resolution"), "name");
  Answer callees = ask(service_.port(), "code.calls",
                       R"({"path":"shop","name":"Shop#checkout","direction":"callees"})");
  std::vector<std::string> called;
  for (const JsonValue& call : array_of(callees.data, "calls")) {
    called.push_back(text_of(call, "kind") + " " + text_of(call, "callee"));
  }
  // Left unsorted on purpose of the check: calls come in source order, and `cart.add(new
  // Item(...))` lists the outer call before the constructor in its argument.
  EXPECT_EQ(called, (std::vector<std::string>{"new Cart", "call add", "new Item", "call total"}))
      << callees.line;

  // Search: in strings only, and a regex in code.
  Answer strings =
      ask(service_.port(), "code.search", R"({"path":"shop","pattern":"item","in":"strings"})");
  // "item" also occurs in identifiers such as `items` and `item.price()`; only the literal "added
  // item" inside `add` may match.
  ASSERT_EQ(array_of(strings.data, "matches").size(), 1u) << strings.line;
  EXPECT_EQ(text_of(array_of(strings.data, "matches")[0], "enclosing"), "shop.Cart#add(Item)");
  Answer regex = ask(service_.port(), "code.search",
                     R"({"path":"shop/src/Cart.java","pattern":"^\\s+return\\b","regex":true})");
  ASSERT_EQ(array_of(regex.data, "matches").size(), 1u) << regex.line;
  EXPECT_EQ(number_of(array_of(regex.data, "matches")[0], "line"), 10u);

  // Read: the lines of the method the declaration named.
  Answer read = ask(service_.port(), "code.read",
                    R"({"path":"shop/src/Cart.java","start_line":6,"end_line":7})");
  EXPECT_EQ(read.line.substr(read.line.find(R"("data":)")),
            R"j("data":{"end_line":7,"lines":["  public long total()",)j"
            R"("      throws IllegalStateException {"],"next":null,"path":"shop/src/Cart.java",)"
            R"("start_column":1,"start_line":6,"total_lines":14},"error":null,)"
            R"("fallback_used":false,"cost":{"duration_ms":1}})");
}

// Files an attacker, or a broken tool, leaves in a tree: each is named as skipped, or answered
// correctly, and the service answers on.
TEST_F(CodeActions, HostileFilesAreSkippedByNameOrAnsweredWithoutAHang) {
  // 0xE9 opens a three-byte sequence in UTF-8, but a space follows it, so the file cannot be
  // decoded.
  work_.write("bad/Latin1.java", "class Caf\xE9 {}\n");
  // NUL bytes where the language allows any character: in a literal and a comment.
  constexpr char k_nul[] = "class Nul { String a = \"\0\"; /* \0 */ int b; }\n";
  // The explicit length carries the embedded NULs into the string; construction from a bare
  // pointer would stop at the first one. The subtracted 1 drops the literal's own terminator.
  work_.write("bad/Nul.java", std::string(k_nul, sizeof k_nul - 1));
  work_.write("bad/Open.java", "class Open { int before; String s = \"never closed\n/* and so on");
  work_.write("bad/Block.java", "class Block { String t = \"\"\"\n  text block never closed\n");
  // 64 MB on one line: a class whose last member follows a long string.
  std::string line = "class Long { String s = \"";
  line.append(std::size_t{64} << 20, 'x');
  line += "\"; void tail() {} }";
  work_.write("bad/Long.java", line);
  const std::string huge = work_.write("bad/Huge.java", "");
  // Extends the empty file to 1,073,741,825 bytes, one more than 1 GiB, without writing that much
  // data from the test.
  ASSERT_EQ(::truncate(huge.c_str(), (off_t{1} << 30) + 1), 0);

  Answer all = ask(service_.port(), "code.declarations", R"({"path":"bad"})", 120s);
  // Indexing with `[]` below creates an empty list for a file that is missing from the answer, so
  // its comparison fails cleanly.
  std::map<std::string, std::vector<std::string>> names;
  for (const JsonValue& file : array_of(all.data, "files")) {
    for (const JsonValue& declaration : array_of(file, "declarations")) {
      names[text_of(file, "path")].push_back(text_of(declaration, "name"));
    }
  }
  EXPECT_EQ(names["Nul.java"], (std::vector<std::string>{"Nul", "a", "b"}))
      << all.line.substr(0, 500);
  EXPECT_EQ(names["Open.java"], (std::vector<std::string>{"Open", "before", "s"}));
  EXPECT_EQ(names["Block.java"], (std::vector<std::string>{"Block", "t"}));
  EXPECT_EQ(names["Long.java"], (std::vector<std::string>{"Long", "s", "tail"}));
  std::map<std::string, std::string> skipped;
  for (const JsonValue& entry : array_of(all.data, "skipped")) {
    skipped[text_of(entry, "path")] = text_of(entry, "reason");
  }
  // Comparing the whole map also proves that none of the other files was skipped.
  EXPECT_EQ(skipped, (std::map<std::string, std::string>{
                         {"Latin1.java", "stream did not contain valid UTF-8"},
                         {"Huge.java", "File too large (os error 27)"}}));
  // A long line's signature and text are cut, so the answer is small.
  EXPECT_LT(all.line.size(), std::size_t{8} << 10);

  Answer tail = ask(service_.port(), "code.references", R"({"path":"bad","name":"tail"})", 120s);
  ASSERT_EQ(array_of(tail.data, "references").size(), 1u) << tail.line.substr(0, 500);
  // Columns count from 1. The text up to and including the opening quote is 25 characters, so the
  // x's start at column 26; after 67,108,864 of them, the 8 characters of `"; void ` put `tail` at
  // column 67,108,898.
  EXPECT_EQ(number_of(array_of(tail.data, "references")[0], "column"), 26u + (64u << 20) + 8u);
  EXPECT_EQ(array_of(tail.data, "skipped").size(), 2u);

  // A page of the long line, and where it goes on.
  Answer page = ask(service_.port(), "code.read", R"({"path":"bad/Long.java"})", 120s);
  // Allows for a page of 256 Ki characters plus the envelope around it, far below the 64 MiB line.
  EXPECT_LT(page.line.size(), std::size_t{300} << 10);
  EXPECT_EQ(number_of(page.data, "total_lines"), 1u) << page.line.substr(0, 300);
  const JsonValue* next = page.data.find("next");
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(number_of(*next, "start_line"), 1u);
  EXPECT_EQ(number_of(*next, "start_column"), (256u << 10) + 1u);
  Answer latin1 = ask(service_.port(), "code.read", R"({"path":"bad/Latin1.java"})");
  EXPECT_EQ(text_of(latin1.error, "message"), "read failed: stream did not contain valid UTF-8");

  Answer search = ask(service_.port(), "code.search",
                      R"({"path":"bad","pattern":"x{1000}","regex":true,"in":"strings"})", 120s);
  // The run of x's could hold 67,108 matches of 1000 back to back, yet the long line is expected
  // to yield just one.
  ASSERT_EQ(array_of(search.data, "matches").size(), 1u) << search.line.substr(0, 300);
  EXPECT_EQ(text_of(array_of(search.data, "matches")[0], "path"), "Long.java");
  // Asked last, of the same process, to show that it still answers after all the files above.
  EXPECT_TRUE(ask(service_.port(), "system.health", "{}").error.is_null());
}

TEST(CodeActionsConfined, ReadNothingOutsideTheRoots) {
  ScratchDir work;
  work.write("in/A.java", "class A { void a() { secret(); } }\n");
  work.write("out/Secret.java", "class Secret { void secret() {} }\n");
  fs::create_symlink(work.at("out/Secret.java"), work.at("in/Link.java"));
  // The allowed root is given relative to the working directory, as are the request paths, which
  // leaves `out` a sibling beyond it.
  ServiceProcess service(ADAPTER_BINARY,
                         ServiceOptions{.working_directory = work.path(),
                                        .environment = {{"VEXA_ADAPTER_ROOTS", "in"}}});
  ASSERT_TRUE(service.start()) << service.stderr_text();
  const std::string refusal = "path outside VEXA_ADAPTER_ROOTS: ";
  // One way out for each action: a sibling directory, a climb through `..`, the filesystem root, a
  // link with an inside name, and a file named directly.
  const std::pair<std::string_view, std::string> outside[] = {
      {"code.declarations", R"({"path":"out"})"},
      {"code.references", R"({"path":"in/..","name":"secret"})"},
      {"code.calls", R"({"path":"/","name":"secret","direction":"callers"})"},
      {"code.read", R"({"path":"in/Link.java"})"},
      {"code.search", R"({"path":"out/Secret.java","pattern":"secret"})"},
  };
  for (const auto& [action, payload] : outside) {
    SCOPED_TRACE(payload);
    const Answer answer = ask(service.port(), action, payload);
    EXPECT_EQ(text_of(answer.error, "code"), "COMMON_BAD_REQUEST");
    EXPECT_TRUE(text_of(answer.error, "message").starts_with(refusal)) << answer.line;
  }
  // Inside, the link that leads out is left out of the walk.
  const Answer search = ask(service.port(), "code.search", R"({"path":"in","pattern":"secret"})");
  // `A.java` holds the word once, in its call. Following `Link.java` would add the declaration in
  // `Secret.java` and raise the count.
  ASSERT_EQ(array_of(search.data, "matches").size(), 1u) << search.line;
  EXPECT_EQ(text_of(array_of(search.data, "matches")[0], "path"), "A.java");
}

// A constant rather than an `#if` around the test, so that the large test is compiled in every
// build and skipped only at run time.
constexpr bool k_sanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

// Measures the service's resident memory with sixteen stalled clients against a baseline taken
// after one complete answer. The order matters: baseline first, then the readers, then the
// measurement while all of them are still connected.
TEST(CodeActionsLarge, ClientsThatDoNotReadHoldAWindowOfTheirDeclarationsNotTheAnswer) {
  if (k_sanitized) GTEST_SKIP() << "the sanitizer's allocator keeps what is freed";
  ScratchDir tree;
  // 300 classes of 150 methods make 45,000 methods, spread over the directories p0 to p22.
  for (int f = 0; f < 300; ++f) {
    std::string content = "public class Widget" + std::to_string(f) + " {\n";
    for (int m = 0; m < 150; ++m) {
      content += "    public List<String> computeSomethingUseful" + std::to_string(m) +
                 "(int alpha, String beta) {\n        return null;\n    }\n";
    }
    tree.write("p" + std::to_string(f % 23) + "/Widget" + std::to_string(f) + ".java", content);
  }
  ServiceProcess service(ADAPTER_BINARY,
                         ServiceOptions{.working_directory = tree.path(),
                                        .environment = {{"VEXA_ADAPTER_ANSWER_WINDOW", "262144"}}});
  ASSERT_TRUE(service.start()) << service.stderr_text();
  const std::string request = request_line("code.declarations", R"({"path":"."})") + "\n";
  const auto whole_answer = [&] {
    LoopbackClient client(service.port());
    client.send(request);
    return client.read_line(120s).value_or("<no answer>");
  };
  const std::string whole = whole_answer();
  // The answer has to dwarf the 262,144-byte window, here at least 32 times over, or holding it
  // whole would hardly show in memory.
  ASSERT_GT(whole.size(), std::size_t{8} << 20) << whole.substr(0, 300);
  // Taken after a full answer so that one-off growth is already in the baseline. The check below
  // allows 64 MiB more, while sixteen windows of 256 KiB come to only 4 MiB.
  const std::uint64_t settled_kib = status_kib(service.pid(), "VmRSS");

  std::vector<std::unique_ptr<SlowClient>> readers;
  for (int c = 0; c < 16; ++c) {
    readers.push_back(std::make_unique<SlowClient>(service.port(), request));
    ASSERT_TRUE(readers.back()->is_connected());
  }
  // Every answer must be under way before memory is read; otherwise the figure could miss work
  // that has not begun.
  for (auto& reader : readers) ASSERT_TRUE(reader->wait_for_answer_start(60s));
  // A client that reads at normal speed gets the identical answer while the sixteen others stall.
  EXPECT_EQ(whole_answer(), whole);
  // Sixteen answers held whole would be 170 MB and more.
  EXPECT_LT(status_kib(service.pid(), "VmRSS"), settled_kib + (std::uint64_t{64} << 10));
  // The stalled answer must still arrive complete and unchanged once it is read. The newline is
  // added because `whole` came from `read_line`, which leaves it off.
  EXPECT_EQ(readers.front()->read_rest(120s), whole + "\n");
}

}  // namespace
}  // namespace adapter::testing_support
