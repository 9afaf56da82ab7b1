// The MCP bridge as an agent meets it: the real vexa_call mcp, talking to the real service (or,
// where a test must hold a call in flight, to a stand-in for it) over loopback.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "client/map_fetch.hpp"
#include "support/command_runner.hpp"
#include "support/mcp_process.hpp"
#include "support/process_status.hpp"
#include "support/scratch_dir.hpp"
#include "support/service_process.hpp"

namespace adapter::testing_support {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

// Bytes the text of one tool answer may take. call() also holds the whole line to three times
// this, 196608, because the line carries the structured form beside the text, and JSON escapes on
// top.
constexpr std::size_t k_budget = 65536;

constexpr bool k_sanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

// The result includes the surrounding quotes, so callers splice it in right after a colon.
std::string json(std::string_view text) {
  std::string out;
  write_json_string(text, out);
  return out;
}

// The id, arguments and meta go in as raw JSON: "1" becomes the number 1, and a string id would
// have to bring its own quotes. No newline is added here.
std::string call_line(std::string_view id, std::string_view tool, std::string_view arguments,
                      std::string_view meta = "") {
  // Left without its closing brace so that _meta can still be appended; the "}}" at the end closes
  // params and then the message.
  std::string params =
      R"({"name":")" + std::string(tool) + R"(","arguments":)" + std::string(arguments);
  if (!meta.empty()) params += R"(,"_meta":)" + std::string(meta);
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"tools/call","params":)" +
         params + "}}";
}

// When no answer comes, or it holds no result, the later fields keep their defaults: empty text
// and is_error false. structured() points into result, so the pointer lasts no longer than this
// object, and it is null when the answer has no structured form.
struct ToolAnswer {
  std::string line;
  JsonValue result;
  std::string text;
  bool is_error = false;
  const JsonValue* structured() const { return result.find("structuredContent"); }
};

// Sends one call and takes its answer, holding every answer to the budget on the way.
ToolAnswer call(McpProcess& bridge, std::string_view id, std::string_view tool,
                std::string_view arguments) {
  ToolAnswer answer;
  EXPECT_TRUE(bridge.send(call_line(id, tool, arguments)));
  std::optional<std::string> line = bridge.take_answer(id, 60s);
  EXPECT_TRUE(line) << "no answer to " << tool << " " << arguments << "\n" << bridge.stderr_text();
  if (!line) return answer;
  answer.line = *line;
  EXPECT_LE(line->size(), 3 * k_budget) << tool;
  Result<JsonValue> message = decode_json(*line);
  EXPECT_TRUE(message) << message.error();
  if (!message || message->find("result") == nullptr) return answer;
  answer.result = *message->find("result");
  answer.text = *answer.result.find("content")->if_array()->front().find("text")->if_string();
  EXPECT_LE(answer.text.size(), k_budget) << tool;
  if (const JsonValue* structured = answer.structured()) {
    EXPECT_LE(to_compact_json(*structured).size(), k_budget) << tool;
  }
  const JsonValue* is_error = answer.result.find("isError");
  answer.is_error = is_error != nullptr && *is_error->if_bool();
  return answer;
}

// A null value, a missing member and a member that is not a string all give "". all_pages relies
// on this: a page without a cursor ends its loop.
std::string text_of(const JsonValue* value, std::string_view key) {
  const JsonValue* member = value == nullptr ? nullptr : value->find(key);
  return member != nullptr && member->if_string() ? *member->if_string() : std::string();
}

// Whether `a` comes no later than `b` in a listing sorted by path component, as the map's files
// are: the separator sorts before every other byte.
bool in_tree_order(std::string_view a, std::string_view b) {
  std::string left(a), right(b);
  std::replace(left.begin(), left.end(), '/', '\x01');
  std::replace(right.begin(), right.end(), '/', '\x01');
  return left <= right;
}

McpProcess start_bridge(std::uint16_t port) {
  return McpProcess(VEXA_CALL_BINARY, "127.0.0.1:" + std::to_string(port));
}

// The handshake takes id 0, so the tests number their own calls from 1. A failed ASSERT leaves
// this helper only; the calling test carries on.
void initialize(McpProcess& bridge) {
  ASSERT_TRUE(bridge.send(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
      R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"));
  ASSERT_TRUE(bridge.take_answer("0"));
}

// A tree too large for one outline page: packages of many files and methods, one of which
// declares getPoolNames.
void write_large_tree(const ScratchDir& dir) {
  // 12 packages of 30 files make the 360 that the warm-up counts below. The same class names recur
  // in each package, so a file is told apart by its path and not by its name.
  for (int package = 0; package < 12; ++package) {
    for (int file = 0; file < 30; ++file) {
      const std::string name = "Widget" + std::to_string(file);
      std::string source =
          "package p" + std::to_string(package) + ";\n\npublic class " + name + " {\n";
      for (int method = 0; method < 20; ++method) {
        source += "  public int size" + std::to_string(method) +
                  "OfWidget(int count) {\n    return count;\n  }\n";
      }
      // This puts the method in src/p7/sub/Widget13.java, a path the scripted session spells out
      // again. Change both together.
      if (package == 7 && file == 13)
        source += "  public String[] getPoolNames() {\n    return null;\n  }\n";
      source += "}\n";
      dir.write("repo/src/p" + std::to_string(package) + "/sub/" + name + ".java", source);
    }
  }
}

TEST(McpAgent, AScriptedSessionStaysInBudgetWithPathsThatGoStraightBackIn) {
  ScratchDir dir;
  write_large_tree(dir);
  const std::string root = dir.at("repo");
  ServiceProcess service(ADAPTER_BINARY);
  ASSERT_TRUE(service.start()) << service.stderr_text();
  McpProcess bridge = start_bridge(service.port());
  initialize(bridge);

  // A relative path is refused before anything is sent.
  const ToolAnswer relative = call(bridge, "1", "repo_map", R"({"path":"repo/src"})");
  EXPECT_TRUE(relative.is_error);
  EXPECT_THAT(relative.text, HasSubstr("must be an absolute path"));

  const ToolAnswer warmup =
      call(bridge, "2", "system_warmup", R"({"project_root":)" + json(root) + "}");
  ASSERT_FALSE(warmup.is_error) << warmup.text;
  // The count, and a first few paths: the rest is there with the cursor.
  EXPECT_EQ(*warmup.structured()->find("changed_count")->if_unsigned(), 360u);
  EXPECT_EQ(warmup.structured()->find("files")->if_array()->size(), 20u);
  EXPECT_EQ(*warmup.structured()->find("left_out")->if_unsigned(), 340u);
  for (const JsonValue& path : *warmup.structured()->find("files")->if_array()) {
    EXPECT_TRUE(fs::is_regular_file(*path.if_string())) << *path.if_string();
  }

  // The root does not fit one outline: a summary whose lines lead to outlines.
  const ToolAnswer top = call(bridge, "3", "repo_map", R"({"path":)" + json(root) + "}");
  ASSERT_FALSE(top.is_error) << top.text;
  ASSERT_EQ(text_of(top.structured(), "view"), "summary") << top.text;
  // The line that leads to the file sought, as an agent picks it: the deepest directory that
  // holds it, or the page of an outline whose first and last files hold it between them.
  const std::string file = root + "/src/p7/sub/Widget13.java";
  const JsonValue* chosen = nullptr;
  for (const JsonValue& row : *top.structured()->find("rows")->if_array()) {
    EXPECT_TRUE(fs::exists(text_of(&row, "path"))) << text_of(&row, "path");
    if (!file.starts_with(text_of(&row, "path") + "/")) continue;
    if (row.find("cursor") != nullptr && !(in_tree_order(text_of(&row, "first"), file) &&
                                           in_tree_order(file, text_of(&row, "last")))) {
      continue;
    }
    if (chosen == nullptr || text_of(&row, "path").size() >= text_of(chosen, "path").size()) {
      chosen = &row;
    }
  }
  ASSERT_NE(chosen, nullptr) << top.text;
  std::string drill = R"({"path":)" + json(text_of(chosen, "path"));
  if (chosen->find("cursor") != nullptr) drill += R"(,"cursor":)" + json(text_of(chosen, "cursor"));
  const ToolAnswer drilled = call(bridge, "4", "repo_map", drill + "}");
  ASSERT_FALSE(drilled.is_error) << drilled.text;
  EXPECT_THAT(drilled.text, HasSubstr(file));

  const ToolAnswer outline = call(bridge, "5", "repo_map", R"({"path":)" + json(file) + "}");
  ASSERT_FALSE(outline.is_error) << outline.text;
  EXPECT_EQ(text_of(outline.structured(), "view"), "outline");
  EXPECT_THAT(outline.text, HasSubstr(" method getPoolNames: public String[] getPoolNames()\n"));

  // By initials, from the root of the last warm-up.
  const ToolAnswer found = call(bridge, "6", "find_symbol", R"({"query":"gPN"})");
  ASSERT_FALSE(found.is_error) << found.text;
  const JsonValue& match = found.structured()->find("matches")->if_array()->front();
  EXPECT_EQ(text_of(&match, "name"), "getPoolNames");
  EXPECT_EQ(text_of(&match, "path"), file);
  EXPECT_EQ(text_of(&match, "match"), "camel_case");

  // Edit the file found, by the path found, then find the new name.
  const ToolAnswer edited =
      call(bridge, "7", "edit_files",
           R"({"edits":[{"file":)" + json(text_of(&match, "path")) +
               R"x(,"search":"getPoolNames()","replace":"getPoolNamesSorted()"}]})x");
  ASSERT_FALSE(edited.is_error) << edited.text;
  const JsonValue& edited_file = edited.structured()->find("files")->if_array()->front();
  EXPECT_EQ(text_of(&edited_file, "file"), file);
  EXPECT_EQ(text_of(&edited_file, "backup_file"), file + ".tessmend.bak");
  EXPECT_TRUE(fs::is_regular_file(file + ".tessmend.bak"));
  const ToolAnswer again = call(bridge, "8", "find_symbol",
                                R"({"query":"getPoolNamesSorted","path":)" + json(root) + "}");
  ASSERT_FALSE(again.is_error) << again.text;
  EXPECT_EQ(text_of(&again.structured()->find("matches")->if_array()->front(), "match"), "exact");

  // A name declared nowhere: the nearest ones, as an error an agent acts on.
  const ToolAnswer none = call(bridge, "10", "find_symbol", R"({"query":"sizeOfWidgetz"})");
  EXPECT_TRUE(none.is_error);
  EXPECT_THAT(none.text, HasSubstr("Did you mean: "));
  EXPECT_EQ(bridge.close_and_wait(), 0);
}

// Follows the cursors of one call from its first page to its last; the pages' structured forms.
std::vector<JsonValue> all_pages(McpProcess& bridge, std::string_view tool,
                                 const std::string& arguments, std::size_t max_bytes) {
  std::vector<JsonValue> pages;
  std::string cursor;
  do {
    std::string with = arguments + R"(,"max_bytes":)" + std::to_string(max_bytes);
    if (!cursor.empty()) with += R"(,"cursor":)" + json(cursor);
    const ToolAnswer page = call(bridge, std::to_string(1000 + pages.size()), tool, with + "}");
    EXPECT_FALSE(page.is_error) << page.text;
    if (page.is_error || page.structured() == nullptr) break;
    EXPECT_LE(page.text.size(), max_bytes);
    EXPECT_LE(to_compact_json(*page.structured()).size(), max_bytes);
    pages.push_back(*page.structured());
    cursor = text_of(page.structured(), "cursor");
  } while (!cursor.empty() && pages.size() < 1000);
  return pages;
}

TEST(McpAgent, EveryPageOfALongAnswerFitsAndTheCursorsWalkThemAll) {
  ScratchDir dir;
  write_large_tree(dir);
  std::string big = "public class Big {\n";
  for (int method = 0; method < 600; ++method) {
    big += "  @Note(\"quoted\\\" text\") public void step" + std::to_string(method) +
           "(String text) {\n  }\n";
  }
  const std::string file = dir.write("repo/Big.java", big + "}\n");
  ServiceProcess service(ADAPTER_BINARY);
  ASSERT_TRUE(service.start()) << service.stderr_text();
  McpProcess bridge = start_bridge(service.port());
  initialize(bridge);

  // One file larger than a page: its outline in pages, every declaration once.
  std::set<std::uint64_t> lines;
  for (const JsonValue& page : all_pages(bridge, "repo_map", R"({"path":)" + json(file), 2048)) {
    for (const JsonValue& block : *page.find("files")->if_array()) {
      for (const JsonValue& declaration : *block.find("declarations")->if_array()) {
        EXPECT_TRUE(lines.insert(*declaration.find("line")->if_unsigned()).second);
      }
    }
  }
  EXPECT_EQ(lines.size(), 601u);

  // A summary too long for one page: its lines in pages, every file once.
  std::set<std::string> files;
  const std::string package = dir.at("repo/src/p3/sub");
  for (const JsonValue& page : all_pages(bridge, "repo_map", R"({"path":)" + json(package), 2048)) {
    ASSERT_EQ(text_of(&page, "view"), "summary");
    for (const JsonValue& row : *page.find("rows")->if_array()) {
      EXPECT_TRUE(files.insert(text_of(&row, "path")).second);
    }
  }
  EXPECT_EQ(files.size(), 30u);

  // The warm-up's list, held by the bridge for its later pages.
  std::set<std::string> changed;
  for (const JsonValue& page :
       all_pages(bridge, "system_warmup", R"({"project_root":)" + json(dir.at("repo")), 1024)) {
    for (const JsonValue& path : *page.find("files")->if_array()) {
      EXPECT_TRUE(changed.insert(*path.if_string()).second);
    }
  }
  EXPECT_EQ(changed.size(), 361u);
  EXPECT_EQ(bridge.close_and_wait(), 0);
}

TEST(McpAgent, AFileThatIsNotUtf8IsNamedAndTheRestOfTheTreeIsServed) {
  ScratchDir dir;
  dir.write("repo/a/Good.java", "public class Good {\n  public void keep() {\n  }\n}\n");
  dir.write("repo/b/c/d/Bad.java", "public class Bad {\n  // caf\xe9\n}\n");
  dir.write("repo/b/c/Other.java", "public class Other {\n  public void also() {\n  }\n}\n");
  const std::string root = dir.at("repo");
  ServiceProcess service(ADAPTER_BINARY);
  ASSERT_TRUE(service.start()) << service.stderr_text();
  McpProcess bridge = start_bridge(service.port());
  initialize(bridge);

  const ToolAnswer map = call(bridge, "1", "repo_map", R"({"path":)" + json(root) + "}");
  ASSERT_FALSE(map.is_error) << map.text;
  const JsonValue& unmapped = map.structured()->find("unmapped")->if_array()->front();
  EXPECT_EQ(text_of(&unmapped, "path"), root + "/b/c/d/Bad.java");
  EXPECT_EQ(text_of(&unmapped, "reason"), "stream did not contain valid UTF-8");
  EXPECT_THAT(map.text, HasSubstr(root + "/a/Good.java\n"));
  EXPECT_THAT(map.text, HasSubstr(root + "/b/c/Other.java\n"));

  ASSERT_FALSE(
      call(bridge, "2", "system_warmup", R"({"project_root":)" + json(root) + "}").is_error);
  const ToolAnswer found = call(bridge, "3", "find_symbol", R"({"query":"also"})");
  ASSERT_FALSE(found.is_error) << found.text;
  EXPECT_THAT(found.text, HasSubstr("Not read (the rest was): " + root +
                                    "/b/c/d/Bad.java: stream did not contain valid UTF-8.\n"));
  EXPECT_THAT(found.text, HasSubstr(root + "/b/c/Other.java:2-3  method Other#also()  (exact)"));
  EXPECT_EQ(bridge.close_and_wait(), 0);
}

// The tools that follow a name, on a tree where syntax alone can mislead: a `permits` clause
// names subtypes, a comment and a string hold the name, and a declaration's annotation stands on
// the line above its name.
TEST(McpAgent, TheCodeToolsFollowNamesAsTheCompilerReadsThem) {
  ScratchDir dir;
  dir.write("repo/shapes/Shape.java",
            "package shapes;\n"
            "public sealed interface Shape permits Circle, Square {\n"
            "  double area();\n"
            "}\n");
  const std::string circle = dir.write("repo/shapes/Circle.java",
                                       "package shapes;\n"
                                       "/** A Circle's area() is pi r squared. */\n"
                                       "public final class Circle implements Shape {\n"
                                       "  private final double r;\n"
                                       "  public Circle(double r) { this.r = r; }\n"
                                       "  @Override\n"
                                       "  public double area() {\n"
                                       "    return Math.PI * r * r;\n"
                                       "  }\n"
                                       "}\n");
  dir.write("repo/shapes/Square.java",
            "package shapes;\n"
            "public record Square(double side) implements Shape {\n"
            "  public double area() { return side * side; }\n"
            "}\n");
  const std::string sums = dir.write("repo/shapes/Sums.java",
                                     "package shapes;\n"
                                     "import java.util.List;\n"
                                     "class Sums {\n"
                                     "  static double total(List<Shape> shapes) {\n"
                                     "    double sum = 0;\n"
                                     "    for (Shape s : shapes) sum += s.area();\n"
                                     "    return sum; // not area()\n"
                                     "  }\n"
                                     "  static String name() { return \"area()\"; }\n"
                                     "}\n");
  const std::string root = dir.at("repo");
  ServiceProcess service(ADAPTER_BINARY);
  ASSERT_TRUE(service.start()) << service.stderr_text();
  McpProcess bridge = start_bridge(service.port());
  initialize(bridge);

  // No path and no warm-up: nothing to read yet, and the answer says what to do.
  const ToolAnswer unrooted = call(bridge, "1", "find_references", R"({"name":"area"})");
  EXPECT_TRUE(unrooted.is_error);
  EXPECT_THAT(unrooted.text, StartsWith("find_references needs a path: none was given, and this "
                                        "session has had no system_warmup"));
  ASSERT_FALSE(
      call(bridge, "2", "system_warmup", R"({"project_root":)" + json(root) + "}").is_error);

  // The subtypes of Shape are the two types that implement it; Shape, whose permits clause names
  // Circle, is no subtype of Circle.
  const ToolAnswer subtypes = call(bridge, "3", "find_subtypes", R"({"name":"Shape"})");
  ASSERT_FALSE(subtypes.is_error) << subtypes.text;
  std::vector<std::string> found;
  for (const JsonValue& type : *subtypes.structured()->find("subtypes")->if_array())
    found.push_back(text_of(&type, "qualified_name") + " " + text_of(&type, "kind"));
  EXPECT_THAT(found, testing::UnorderedElementsAre("shapes.Circle class", "shapes.Square record"));
  const ToolAnswer none = call(bridge, "4", "find_subtypes", R"({"name":"Circle"})");
  ASSERT_FALSE(none.is_error) << none.text;
  EXPECT_EQ(*none.structured()->find("total")->if_unsigned(), 0u);

  // The one call of area(), not the comment, the string or the declarations.
  const ToolAnswer callers =
      call(bridge, "5", "call_hierarchy", R"({"name":"area","direction":"callers"})");
  ASSERT_FALSE(callers.is_error) << callers.text;
  const JsonValue::Array& calls = *callers.structured()->find("calls")->if_array();
  ASSERT_EQ(calls.size(), 1u) << callers.text;
  EXPECT_EQ(text_of(&calls[0], "path"), sums);
  EXPECT_EQ(text_of(&calls[0], "caller"), "shapes.Sums#total(List<Shape>)");
  EXPECT_EQ(*calls[0].find("line")->if_unsigned(), 6u);
  EXPECT_EQ(text_of(callers.structured(), "resolution"), "name");

  const ToolAnswer references =
      call(bridge, "6", "find_references", R"({"name":"Shape","kinds":["type"]})");
  ASSERT_FALSE(references.is_error) << references.text;
  EXPECT_EQ(*references.structured()->find("total")->if_unsigned(), 2u) << references.text;

  const ToolAnswer comments =
      call(bridge, "7", "search_code", R"x({"pattern":"area()","in":"comments"})x");
  ASSERT_FALSE(comments.is_error) << comments.text;
  std::vector<std::string> where;
  for (const JsonValue& match : *comments.structured()->find("matches")->if_array())
    where.push_back(text_of(&match, "path") + ":" +
                    std::to_string(*match.find("line")->if_unsigned()));
  EXPECT_THAT(where, testing::ElementsAre(circle + ":2", sums + ":7"));

  // A qualified query ranks Circle's area first; its body starts at its annotation.
  const ToolAnswer symbol =
      call(bridge, "8", "find_symbol", R"({"query":"Circle.area","include_body":true,"limit":1})");
  ASSERT_FALSE(symbol.is_error) << symbol.text;
  const JsonValue& best = symbol.structured()->find("matches")->if_array()->front();
  EXPECT_EQ(text_of(&best, "qualified_name"), "shapes.Circle#area()");
  EXPECT_EQ(*best.find("body_start_line")->if_unsigned(), 6u);
  EXPECT_EQ(text_of(&best, "body"),
            "  @Override\n  public double area() {\n    return Math.PI * r * r;\n  }\n");
  EXPECT_THAT(symbol.text, HasSubstr("     6|   @Override\n     7|   public double area() {\n"));
  EXPECT_EQ(bridge.close_and_wait(), 0);
}

// read_code of a file whose one line is larger than a page, and of lines full of what JSON
// escapes: every page within the budget, text and structuredContent alike, and the pages
// together are the file.
TEST(McpAgent, ReadCodePagesAnyFileWithinTheBudget) {
  ScratchDir dir;
  std::string long_line = "class Long { String s = \"";
  for (int i = 0; i < 700; ++i) long_line += "é\\\"" + std::to_string(i);
  long_line += "\"; }";
  std::string escapes;
  for (int i = 0; i < 300; ++i)
    escapes += std::string(static_cast<std::size_t>(i % 40), '\x01') + "\"\n";
  const std::string file = dir.write("repo/Long.java", long_line + "\n" + escapes);
  ServiceProcess service(ADAPTER_BINARY);
  ASSERT_TRUE(service.start()) << service.stderr_text();
  McpProcess bridge = start_bridge(service.port());
  initialize(bridge);
  std::string joined;
  std::uint64_t last_line = 0;
  const std::vector<JsonValue> pages =
      all_pages(bridge, "read_code", R"({"path":)" + json(file), 1024);
  for (const JsonValue& page : pages) {
    const JsonValue::Array& lines = *page.find("lines")->if_array();
    ASSERT_FALSE(lines.empty());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::uint64_t line = *page.find("start_line")->if_unsigned() + i;
      if (last_line != 0 && line != last_line) joined += "\n";
      joined += *lines[i].if_string();
      last_line = line;
    }
  }
  EXPECT_GT(pages.size(), 10u);
  EXPECT_EQ(joined + "\n", long_line + "\n" + escapes);
  EXPECT_EQ(bridge.close_and_wait(), 0);
}

// A tree whose declarations pass what the bridge takes in one answer is mapped entry by entry,
// down to directories whose answers fit: the same files, each once.
TEST(McpAgent, ATreeTooLargeForOneAnswerIsMappedInParts) {
  ScratchDir dir;
  std::string methods;
  for (int m = 0; m < 40; ++m) methods += "  void step" + std::to_string(m) + "() {}\n";
  for (int f = 0; f < 24; ++f) {
    dir.write("repo/m" + std::to_string(f % 3) + "/p" + std::to_string(f % 2) + "/T" +
                  std::to_string(f) + ".java",
              "class T" + std::to_string(f) + " {\n" + methods + "}\n");
  }
  dir.write("repo/Top.java", "class Top {}\n");
  ServiceProcess service(ADAPTER_BINARY);
  ASSERT_TRUE(service.start()) << service.stderr_text();
  CallSettings settings{"127.0.0.1:" + std::to_string(service.port())};
  CallControl control;
  Result<RepoMap> whole = fetch_repo_map(settings, dir.at("repo"), control);
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->parts.size(), 1u);
  // Room for the declarations of one package, not of one module.
  settings.max_answer_bytes = whole->parts.front().line().size() / 8;
  Result<RepoMap> parts = fetch_repo_map(settings, dir.at("repo"), control);
  ASSERT_TRUE(parts) << parts.error();
  EXPECT_GT(parts->parts.size(), 3u);
  std::multiset<std::string> whole_files, part_files;
  for (const MappedFile& file : whole->files)
    whole_files.insert(file.path + " " + std::to_string(file.methods));
  for (const MappedFile& file : parts->files)
    part_files.insert(file.path + " " + std::to_string(file.methods));
  EXPECT_EQ(part_files, whole_files);
  EXPECT_EQ(whole_files.size(), 25u);

  // A bound that not even one file's answer fits is a failure that says what to do.
  settings.max_answer_bytes = 64;
  Result<RepoMap> none = fetch_repo_map(settings, dir.at("repo"), control);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error(), HasSubstr("Next: map a directory below it."));
}

// Every read is the service's, so VEXA_ADAPTER_ROOTS decides what a map holds: a directory
// link out of the allowed directory is not followed, and a file link out of it stays refused.
TEST(McpAgent, AMapNeverReadsWhatTheServiceRefuses) {
  ScratchDir dir;
  dir.write("allowed/repo/Good.java", "public class Good {\n}\n");
  dir.write("allowed/repo/sub/Bad.java", "class Bad { // \xff\n}\n");
  dir.write("outside/Secret.java", "public class Secret {\n  public void hidden() {\n  }\n}\n");
  fs::create_directory_symlink(dir.at("outside"), dir.at("allowed/repo/linked"));
  fs::create_symlink(dir.at("outside/Secret.java"), dir.at("allowed/repo/Leak.java"));
  const std::string root = dir.at("allowed/repo");
  ServiceProcess service(
      ADAPTER_BINARY, ServiceOptions{.environment = {{"VEXA_ADAPTER_ROOTS", dir.at("allowed")}}});
  ASSERT_TRUE(service.start()) << service.stderr_text();
  McpProcess bridge = start_bridge(service.port());
  initialize(bridge);

  const ToolAnswer map = call(bridge, "1", "repo_map", R"({"path":)" + json(root) + "}");
  ASSERT_FALSE(map.is_error) << map.text;
  EXPECT_THAT(map.text, HasSubstr(root + "/sub/Bad.java: stream did not contain valid UTF-8"));
  EXPECT_THAT(map.text, testing::Not(HasSubstr("Secret")));
  EXPECT_THAT(map.text, testing::Not(HasSubstr("hidden")));
  EXPECT_THAT(map.text, HasSubstr(root + "/Good.java"));

  const ToolAnswer outside =
      call(bridge, "2", "repo_map", R"({"path":)" + json(dir.at("outside")) + "}");
  EXPECT_TRUE(outside.is_error);
  EXPECT_THAT(outside.text, StartsWith("COMMON_BAD_REQUEST: path outside VEXA_ADAPTER_ROOTS: "));
  EXPECT_THAT(outside.text, HasSubstr("Next: use a path inside one of them"));
  EXPECT_EQ(bridge.close_and_wait(), 0);
}

std::string replaced_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The diff of each file that an edit_files page shows, from its structuredContent.
std::map<std::string, std::string> diffs_of(const JsonValue& structured) {
  std::map<std::string, std::string> diffs;
  for (const JsonValue& entry : *structured.find("diffs")->if_array()) {
    diffs[text_of(&entry, "file")] += text_of(&entry, "diff");
  }
  return diffs;
}

// What GNU patch makes of `original` with `diff`: the real peer for the bridge's diffs.
std::string patched_by_gnu_patch(const ScratchDir& peer, const std::string& original,
                                 const std::string& diff) {
  const std::string in = peer.write("original", original);
  const std::string out = peer.at("patched");
  fs::remove(out);
  const CommandOutcome outcome =
      run_command({"/usr/bin/patch", "-s", "-N", "-o", out, in}, {.stdin_text = diff});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.stdout_text << outcome.stderr_text << diff;
  return peer.read("patched");
}

struct EditFile {
  std::string name;
  std::optional<std::string> content;  // nothing: the file must not exist
};

struct EditStep {
  std::string_view tool;
  std::string arguments;  // $ROOT is the scratch directory, $1 and $2 the transactions so far
  bool is_error;
  std::vector<std::string> text;            // texts the answer's text holds ($ROOT replaced)
  std::optional<EditFile> written_first{};  // by another program, before the call
};

struct EditScenario {
  std::string_view label;
  std::vector<EditFile> before;
  std::vector<EditStep> steps;
  std::vector<EditFile> after;
};

std::string one_edit(std::string_view file, std::string_view search, std::string_view replace,
                     std::string_view more = "") {
  return R"({"file":"$ROOT/)" + std::string(file) + R"(","search":)" + json(search) +
         R"(,"replace":)" + json(replace) + std::string(more) + "}";
}
std::string edit_call(std::initializer_list<std::string> edits, std::string_view more = "") {
  std::string arguments = R"({"edits":[)";
  for (const std::string& edit : edits) {
    if (arguments.back() != '[') arguments += ",";
    arguments += edit;
  }
  return arguments + "]" + std::string(more) + "}";
}

// Every scenario of an agent's edits through the bridge and the service. Each diff the bridge
// shows (put together from its structuredContent) is applied by GNU patch to the file as it was
// before the call: a commit's gives the bytes written, a dry run's the bytes the next call, the
// same edit committed, writes.
TEST(McpAgent, EditsAndUndosAnswerWhatAnAgentNeedsToGoOn) {
  if (!fs::exists("/usr/bin/patch")) GTEST_SKIP() << "GNU patch is not installed";
  const std::string java = "class A {\n  int a = 1;\n  int b = 2;\n}\n";
  const std::string bom = "\xEF\xBB\xBF";
  const EditScenario scenarios[] = {
      {"a unique edit",
       {{"A.java", java}},
       {{"edit_files",
         edit_call({one_edit("A.java", "int a = 1;", "int a = 10;")}),
         false,
         {"Edited 1 file, as transaction tx-",
          "\n$ROOT/A.java: 1 replacement by edit 0 (exact); changed line 2; its previous content "
          "is in $ROOT/A.java.tessmend.bak\n--- $ROOT/A.java\n+++ $ROOT/A.java\n"}}},
       {{"A.java", "class A {\n  int a = 10;\n  int b = 2;\n}\n"}, {"A.java.tessmend.bak", java}}},
      {"an ambiguous edit refused with its lines, then every occurrence",
       {{"A.java", java}},
       {{"edit_files",
         edit_call({one_edit("A.java", "int", "long")}),
         true,
         {"Edit 0 ($ROOT/A.java) was refused: its search text occurs 2 times, 1 expected. "
          "Nothing was written. Where each occurrence begins, with the line before and after "
          "it:\n     1| class A {\n     2|   int a = 1;\n     3|   int b = 2;\n     4| }\n"
          "Next: add a neighbouring line to the search text so that it occurs only where you "
          "mean it, or set occurrences to 2 (or \"all\") to replace every one."}},
        {"edit_files",
         edit_call({one_edit("A.java", "int", "long", R"(,"occurrences":"all")")}),
         false,
         {"$ROOT/A.java: 2 replacements by edit 0 (exact); changed lines 2-3;"}}},
       {{"A.java", "class A {\n  long a = 1;\n  long b = 2;\n}\n"}}},
      {"an ambiguous second edit of a file: its lines are those the first edit left",
       {{"A.java", java}},
       {{"edit_files",
         edit_call({one_edit("A.java", "class A {\n", "class A {\n  int z;\n"),
                    one_edit("A.java", "int", "long")}),
         true,
         {"Edit 1 ($ROOT/A.java) was refused: its search text occurs 3 times, 1 expected. "
          "Nothing was written: none of the 2 edits of this call was made. It begins on lines "
          "2, 3, 4.\n"}}},
       {{"A.java", java}, {"A.java.tessmend.bak", std::nullopt}}},
      {"a miss with the lines most like it",
       {{"A.java", java}},
       {{"edit_files",
         edit_call({one_edit("A.java", "int a = 3;\nint b = 2;", "x")}),
         true,
         {"Edit 0 ($ROOT/A.java) was refused: its search text is not in the file. Nothing was "
          "written. The lines most like it:\n  lines 2-3, similarity 0.89:\n     2|   int a = "
          "1;\n     3|   int b = 2;\n",
          "or call again with match \"tolerant\" if only line ends, trailing white space or "
          "indentation differ."}}},
       {{"A.java", java}, {"A.java.tessmend.bak", std::nullopt}}},
      {"already applied",
       {{"A.java", java}},
       {{"edit_files",
         edit_call({one_edit("A.java", "int c = 3;", "int b = 2;")}),
         true,
         {"Already applied: nothing to do. Edit 0 ($ROOT/A.java): its replace text is in the "
          "file and its search text is not",
          "Next: nothing; the file already holds this change."}}},
       {{"A.java", java}, {"A.java.tessmend.bak", std::nullopt}}},
      {"CR LF with an LF search: missed exactly, found tolerantly",
       {{"A.java", "class A {\r\n  int a = 1;\r\n  int b = 2;\r\n}\r\n"}},
       {{"edit_files",
         edit_call({one_edit("A.java", "int a = 1;\n  int b = 2;", "int a = 1;\n  int c = 3;")}),
         true,
         {"its search text is not in the file.", "call again with match \"tolerant\""}},
        {"edit_files",
         edit_call({one_edit("A.java", "int a = 1;\n  int b = 2;", "int a = 1;\n  int c = 3;")},
                   R"(,"match":"tolerant")"),
         false,
         {"1 replacement by edit 0 (tolerant: line endings); changed line 3;",
          "-  int b = 2;\r\n+  int c = 3;\r\n"}}},
       {{"A.java", "class A {\r\n  int a = 1;\r\n  int c = 3;\r\n}\r\n"}}},
      {"tabs against spaces, tolerant, re-indented",
       {{"A.java", "class A {\n\tvoid f() {\n\t\tg();\n\t}\n}\n"}},
       {{"edit_files",
         edit_call({one_edit("A.java", "    void f() {\n        g();\n    }\n",
                             "    void f() {\n        g();\n        h();\n    }\n")},
                   R"(,"match":"tolerant")"),
         false,
         {"(tolerant: indentation)"}}},
       {{"A.java", "class A {\n\tvoid f() {\n\t\tg();\n\t\th();\n\t}\n}\n"}}},
      {"a byte order mark kept",
       {{"A.java", bom + "class A {\n}\n"}},
       {{"edit_files", edit_call({one_edit("A.java", "class A {\n}", "class B {\n}")}), false, {}}},
       {{"A.java", bom + "class B {\n}\n"}}},
      {"no final line feed kept",
       {{"A.java", "class A {\n  int a;\n}"}},
       {{"edit_files",
         edit_call({one_edit("A.java", "}", "  int b;\n}")}),
         false,
         {"\n\\ No newline at end of file\n"}}},
       {{"A.java", "class A {\n  int a;\n  int b;\n}"}}},
      {"two files with the second missing: neither written",
       {{"A.java", java}},
       {{"edit_files",
         edit_call({one_edit("A.java", "int a = 1;", "int a = 10;"), one_edit("B.java", "x", "y")}),
         true,
         {"ADAPTER_EDIT_FAILED: edit failed: No such file or directory (os error 2) (edit 1 of "
          "$ROOT/B.java). Nothing was written: every file of the call is as it was. Next: check "
          "the path; edit_files changes files that exist, it makes none."}}},
       {{"A.java", java}, {"A.java.tessmend.bak", std::nullopt}, {"B.java", std::nullopt}}},
      {"the same file edited twice in one call",
       {{"A.java", java}},
       {{"edit_files",
         edit_call({one_edit("A.java", "int a = 1;", "int a = 10;"),
                    one_edit("A.java", "a = 10", "a = 11")}),
         false,
         {"$ROOT/A.java: 2 replacements: 1 by edit 0 (exact), 1 by edit 1 (exact); changed line "
          "2;"}}},
       {{"A.java", "class A {\n  int a = 11;\n  int b = 2;\n}\n"}, {"A.java.tessmend.bak", java}}},
      {"a dry run writes nothing, and its diff gives the commit's bytes",
       {{"A.java", java}},
       {{"edit_files",
         edit_call({one_edit("A.java", "int b = 2;", "int b = 20;\n  int c = 3;")},
                   R"(,"dry_run":true)"),
         false,
         {"Dry run, nothing written: the edits would change 1 file as shown. The same call "
          "without dry_run makes them.\n$ROOT/A.java: 1 replacement by edit 0 (exact); changed "
          "lines 3-4\n"}},
        {"edit_files",
         edit_call({one_edit("A.java", "int b = 2;", "int b = 20;\n  int c = 3;")}),
         false,
         {}}},
       {{"A.java", "class A {\n  int a = 1;\n  int b = 20;\n  int c = 3;\n}\n"}}},
      {"an undo after two transactions on one file, newest first",
       {{"A.java", java}},
       {{"edit_files", edit_call({one_edit("A.java", "a = 1", "a = 10")}), false, {}},
        {"edit_files", edit_call({one_edit("A.java", "b = 2", "b = 20")}), false, {}},
        {"undo_edit",
         R"({"transaction":"$1"})",
         true,
         {"ADAPTER_UNDO_CONFLICT: files changed since the transaction: $ROOT/A.java. Nothing was "
          "written. Next: undo the later transactions of these files first, newest first."}},
        {"undo_edit",
         R"({"transaction":"$2"})",
         false,
         {"Undid transaction $2: 1 file is back as before it.\n$ROOT/A.java (what the undo "
          "replaced is in $ROOT/A.java.tessmend.bak)\n"}},
        {"undo_edit", R"({"transaction":"$1"})", false, {}},
        {"undo_edit",
         R"({"transaction":"$1"})",
         true,
         {"ADAPTER_UNDO_NOT_HELD: transaction no longer held: it was undone already",
          "The backups of its files, each holding what the last edit of that file replaced: "
          "$ROOT/A.java.tessmend.bak."}}},
       {{"A.java", java}, {"A.java.tessmend.bak", "class A {\n  int a = 10;\n  int b = 2;\n}\n"}}},
      {"an undo refused after an outside change",
       {{"A.java", java}},
       {{"edit_files", edit_call({one_edit("A.java", "a = 1", "a = 10")}), false, {}},
        {"undo_edit",
         R"({"transaction":"$1"})",
         true,
         {"ADAPTER_UNDO_CONFLICT: files changed since the transaction: $ROOT/A.java."},
         EditFile{"A.java", "changed by hand\n"}}},
       {{"A.java", "changed by hand\n"}}},
  };
  ServiceProcess service(ADAPTER_BINARY);
  ASSERT_TRUE(service.start()) << service.stderr_text();
  McpProcess bridge = start_bridge(service.port());
  initialize(bridge);
  int id = 0;
  for (const EditScenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.label);
    ScratchDir dir;
    ScratchDir peer;
    const std::string root = dir.path().string();
    for (const EditFile& file : scenario.before) dir.write(file.name, *file.content);
    std::vector<std::string> transactions;
    std::map<std::string, std::string> dry_run_result;  // file: what its dry run's diff gives
    for (const EditStep& step : scenario.steps) {
      if (step.written_first) dir.write(step.written_first->name, *step.written_first->content);
      const auto expand = [&](std::string text) {
        text = replaced_all(std::move(text), "$ROOT", root);
        for (std::size_t i = 0; i < transactions.size(); ++i) {
          text = replaced_all(std::move(text), "$" + std::to_string(i + 1), transactions[i]);
        }
        return text;
      };
      std::map<std::string, std::string> before;
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        before[entry.path().string()] = dir.read(entry.path().filename().string());
      }
      const std::string arguments = expand(step.arguments);
      SCOPED_TRACE(arguments);
      const ToolAnswer answer = call(bridge, std::to_string(++id), step.tool, arguments);
      EXPECT_EQ(answer.is_error, step.is_error) << answer.text;
      for (const std::string& text : step.text) EXPECT_THAT(answer.text, HasSubstr(expand(text)));
      if (answer.is_error || step.tool != "edit_files" || answer.structured() == nullptr) continue;
      const bool is_dry_run = *answer.structured()->find("dry_run")->if_bool();
      if (!is_dry_run) transactions.push_back(text_of(answer.structured(), "transaction"));
      for (const auto& [file, diff] : diffs_of(*answer.structured())) {
        const std::string patched = patched_by_gnu_patch(peer, before[file], diff);
        if (is_dry_run) {
          EXPECT_EQ(dir.read(fs::path(file).filename().string()), before[file]);
          dry_run_result[file] = patched;
          continue;
        }
        EXPECT_EQ(patched, dir.read(fs::path(file).filename().string())) << file;
        if (dry_run_result.contains(file)) {
          EXPECT_EQ(patched, dry_run_result[file]);
        }
      }
    }
    for (const EditFile& file : scenario.after) {
      SCOPED_TRACE(file.name);
      EXPECT_EQ(dir.exists(file.name), file.content.has_value());
      if (file.content) {
        EXPECT_EQ(dir.read(file.name), *file.content);
      }
    }
  }
  EXPECT_EQ(bridge.close_and_wait(), 0);
}

// A diff longer than a page comes in pages, each within the budget, text and structuredContent
// alike; put together they are the whole diff. A commit is never sent again for them.
TEST(McpAgent, ALongDiffComesInPagesThatAddUpToTheWholeDiff) {
  if (!fs::exists("/usr/bin/patch")) GTEST_SKIP() << "GNU patch is not installed";
  ScratchDir dir;
  ScratchDir peer;
  std::string big = "class Big {\n";
  for (int i = 0; i < 400; ++i)
    big += "  int f" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  // A line longer than a page, and one that JSON escapes at every byte.
  big += "  String s = \"" + std::string(3000, 'x') + "\";\n  String t = \"" +
         std::string(300, '\t') + "\";\n}\n";
  const std::string big_file = dir.write("Big.java", big);
  const std::string small_file = dir.write("Small.java", "class Small {\n  int s = 1;\n}\n");
  ServiceProcess service(ADAPTER_BINARY);
  ASSERT_TRUE(service.start()) << service.stderr_text();
  McpProcess bridge = start_bridge(service.port());
  initialize(bridge);
  const std::string edits = R"({"edits":[{"file":)" + json(big_file) +
                            R"(,"search":" = ","replace":" := ","occurrences":"all"},{"file":)" +
                            json(small_file) + R"(,"search":"int s","replace":"long s"}])";

  int id = 0;
  const auto pages_of = [&](const std::string& arguments, std::size_t max_bytes) {
    std::map<std::string, std::string> diffs;
    std::set<std::string> summaries;
    std::string cursor;
    std::size_t pages = 0;
    do {
      std::string with = arguments + R"(,"max_bytes":)" + std::to_string(max_bytes);
      if (!cursor.empty()) with += R"(,"cursor":)" + json(cursor);
      const ToolAnswer page = call(bridge, std::to_string(++id), "edit_files", with + "}");
      EXPECT_FALSE(page.is_error) << page.text;
      if (page.is_error || page.structured() == nullptr) break;
      ++pages;
      EXPECT_LE(page.text.size(), max_bytes);
      EXPECT_LE(to_compact_json(*page.structured()).size(), max_bytes);
      for (const JsonValue& file : *page.structured()->find("files")->if_array()) {
        EXPECT_TRUE(summaries.insert(text_of(&file, "file")).second);
      }
      for (const auto& [file, diff] : diffs_of(*page.structured())) diffs[file] += diff;
      cursor = text_of(page.structured(), "cursor");
      EXPECT_EQ(*page.structured()->find("truncated")->if_bool(), !cursor.empty());
    } while (!cursor.empty() && pages < 2000);
    EXPECT_EQ(summaries.size(), 2u);
    return std::make_pair(diffs, pages);
  };

  // A dry run in one page: the whole diff, which GNU patch applies.
  const auto [whole, one_page] = pages_of(edits + R"(,"dry_run":true)", 524288);
  EXPECT_EQ(one_page, 1u);
  ASSERT_EQ(whole.size(), 2u);
  std::string expected = big;
  for (std::size_t at = 0; (at = expected.find(" = ", at)) != std::string::npos; at += 4) {
    expected.replace(at, 3, " := ");
  }
  EXPECT_EQ(patched_by_gnu_patch(peer, big, whole.at(big_file)), expected);

  // The commit in small pages: the same diffs, and the files written once.
  for (const std::size_t max_bytes : {std::size_t{1024}, std::size_t{4096}}) {
    SCOPED_TRACE(max_bytes);
    dir.write("Big.java", big);
    dir.write("Small.java", "class Small {\n  int s = 1;\n}\n");
    const auto [paged, pages] = pages_of(edits, max_bytes);
    EXPECT_GT(pages, 3u);
    EXPECT_EQ(paged.at(small_file), whole.at(small_file));
    // The long line is cut on its page, so only the lines around it must agree.
    EXPECT_EQ(paged.at(big_file).substr(0, 2000), whole.at(big_file).substr(0, 2000));
    EXPECT_EQ(dir.read("Big.java"), expected);
  }

  // A cursor goes only with the arguments it came with, and only to its own tool.
  dir.write("Big.java", big);
  dir.write("Small.java", "class Small {\n  int s = 1;\n}\n");
  const ToolAnswer first =
      call(bridge, "900", "edit_files", edits + R"(,"dry_run":true,"max_bytes":1024})");
  const std::string cursor = text_of(first.structured(), "cursor");
  ASSERT_FALSE(cursor.empty()) << first.text;
  const ToolAnswer other = call(bridge, "901", "edit_files",
                                edits + R"(,"max_bytes":1024,"cursor":)" + json(cursor) + "}");
  EXPECT_TRUE(other.is_error);
  EXPECT_THAT(other.text, HasSubstr("this cursor was given out for other edits, dry_run or match"));
  const ToolAnswer undo =
      call(bridge, "902", "undo_edit", R"({"transaction":"tx-1","cursor":)" + json(cursor) + "}");
  EXPECT_TRUE(undo.is_error);
  EXPECT_THAT(undo.text, HasSubstr("this cursor belongs to another tool; undo_edit takes only"));
  EXPECT_EQ(bridge.close_and_wait(), 0);
}

// A root that is no project is said plainly and does not become find_symbol's default root.
TEST(McpAgent, AWarmUpOfARootThatIsNoProjectSaysSoAndKeepsTheDefaultRoot) {
  ScratchDir dir;
  for (int i = 0; i < 25; ++i)
    dir.write("repo/src/C" + std::to_string(i) + ".java", "class C {}\n");
  dir.write("notes/README.txt", "no Java here\n");
  dir.write("notes/java/Readme.javax", "still none\n");
  const std::string repo = dir.at("repo");
  ServiceProcess service(ADAPTER_BINARY);
  ASSERT_TRUE(service.start()) << service.stderr_text();
  McpProcess bridge = start_bridge(service.port());
  initialize(bridge);
  const auto warm_up = [&](std::string_view id, const std::string& root) {
    return call(bridge, id, "system_warmup", R"({"project_root":)" + json(root) + "}");
  };

  const struct {
    std::string root;
    std::string text;
  } wrong[] = {
      {dir.at("missing"),
       "no such directory: " + dir.at("missing") + ". Nothing was sent to the service, and "},
      {dir.at("notes/README.txt"), "not a directory: " + dir.at("notes/README.txt") +
                                       ". Nothing was sent to the service, and "},
      {dir.at("notes"), "no Java files below " + dir.at("notes") +
                            ": neither it nor any directory below it holds a file named *.java "
                            "(in any letter case). The service took the warm-up, but "},
  };
  for (const std::string& stays :
       {std::string("this session still has no default path for the search tools"),
        "the search tools' default path stays " + repo}) {
    for (const auto& w : wrong) {
      SCOPED_TRACE(w.root);
      const ToolAnswer answer = warm_up("1", w.root);
      EXPECT_TRUE(answer.is_error);
      EXPECT_THAT(answer.text, StartsWith(w.text + stays + ". Next: "));
    }
    // The first time round, the one good root comes after the wrong ones.
    if (stays.starts_with("this session")) {
      const ToolAnswer good = warm_up("2", repo);
      ASSERT_FALSE(good.is_error) << good.text;
      EXPECT_EQ(good.structured()->find("files")->if_array()->size(), 20u);
      EXPECT_THAT(good.text, HasSubstr("(Files 1 to 20 of 25. Next files: the same call with "
                                       "cursor "));
    }
  }
  // A project that did not change is no error: its second warm-up lists nothing.
  const ToolAnswer again = warm_up("3", repo);
  ASSERT_FALSE(again.is_error) << again.text;
  EXPECT_EQ(*again.structured()->find("changed_count")->if_unsigned(), 0u);
  const ToolAnswer found = call(bridge, "4", "find_symbol", R"({"query":"C"})");
  EXPECT_FALSE(found.is_error) << found.text;
  EXPECT_EQ(text_of(found.structured(), "root"), repo);

  // limit takes more at a time.
  dir.write("repo/src/New.java", "class New {}\n");
  ScratchDir other;
  for (int i = 0; i < 30; ++i) other.write("D" + std::to_string(i) + ".java", "class D {}\n");
  const ToolAnswer all =
      call(bridge, "5", "system_warmup",
           R"({"project_root":)" + json(other.path().string()) + R"(,"limit":30})");
  ASSERT_FALSE(all.is_error) << all.text;
  EXPECT_EQ(all.structured()->find("files")->if_array()->size(), 30u);
  EXPECT_TRUE(all.structured()->find("cursor")->is_null());
  EXPECT_EQ(bridge.close_and_wait(), 0);
}

// A stand-in for the service that answers each request as a test says, or holds it until
// released or until the bridge closes the connection.
class StandIn {
 public:
  // The answer's data for a request, or nothing to hold it.
  using Reply = std::function<std::optional<std::string>(const std::string& action, int count)>;

  explicit StandIn(Reply reply) : reply_(std::move(reply)) {
    listener_ = testing_support::listen_on_loopback(16, port_);
    // Started in the body and not in the initializer list: the thread uses the mutex and the
    // counters, which are declared after acceptor_ and would not exist yet.
    acceptor_ = std::thread([this] { accept_all(); });
  }
  // The order matters. The flag goes up first, then the held workers are let go, and the shutdown
  // wakes the blocked accept. The listener is closed after the joins, so no thread can still be
  // using its descriptor number.
  ~StandIn() {
    stopping_ = true;
    release_all();
    ::shutdown(listener_, SHUT_RDWR);
    // Joined before the workers are walked, because the acceptor appends to workers_ without a
    // lock.
    acceptor_.join();
    for (std::thread& worker : workers_) worker.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

  // Lets the requests held so far go, each answered with `data`.
  void release_all(std::string data = R"({"files":[],"language":"java","root":"x"})") {
    const std::lock_guard lock(mutex_);
    // Set before the pipes are closed: a worker wakes on the close and then reads this under the
    // same mutex.
    released_data_ = std::move(data);
    for (int& fd : release_writers_) {
      if (fd >= 0) ::close(fd);
      // Marks the slot as done, so that a second release, such as the destructor's, does not close
      // a number that may since belong to another descriptor.
      fd = -1;
    }
  }
  // Waits until `count` requests are held, or until `count` held ones were closed by the bridge.
  bool wait_for_held(int count, std::chrono::milliseconds deadline = 20s) {
    std::unique_lock lock(mutex_);
    // held_ is a running total and does not drop on release, so waiting for the second held
    // request means passing 2 even after the first was let go.
    return changed_.wait_for(lock, deadline, [&] { return held_ >= count; });
  }
  bool wait_for_abandoned(int count, std::chrono::milliseconds deadline = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return abandoned_ >= count; });
  }

 private:
  void accept_all() {
    for (;;) {
      const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      if (stopping_) {
        ::close(connection);
        return;
      }
      // A thread per connection, so that a held request does not keep later ones from being
      // accepted.
      workers_.emplace_back([this, connection] { serve(connection); });
    }
  }

  // Takes one request line, sends at most one answer and closes the connection.
  void serve(int connection) {
    std::string received;
    char block[4096];
    ssize_t got = 0;
    while (received.find('\n') == std::string::npos &&
           (got = ::recv(connection, block, sizeof block, 0)) > 0) {
      received.append(block, static_cast<std::size_t>(got));
    }
    // If the connection ends before a newline, find() gives npos and substr() takes all that came.
    // A request that does not parse goes on with an empty action and id.
    Result<JsonValue> request = decode_json(received.substr(0, received.find('\n')));
    const std::string action = request ? text_of(&*request, "action") : "";
    const std::string id = request ? text_of(&*request, "request_id") : "";
    int count;
    {
      const std::lock_guard lock(mutex_);
      count = ++counts_[action];
    }
    // Called without the lock and from several threads at once, so a Reply that keeps state has to
    // guard it itself.
    std::optional<std::string> data = reply_(action, count);
    if (!data) {
      // Held until its own pipe is closed by release_all(), or the bridge lets go.
      int release[2];
      // Without a pipe both ends are -1, which poll() skips; the wait then ends with the
      // connection or after its minute.
      if (::pipe2(release, O_CLOEXEC) != 0) release[0] = release[1] = -1;
      {
        // The pipe is listed and the request counted under one lock, so once wait_for_held()
        // returns, release_all() is sure to reach this request.
        const std::lock_guard lock(mutex_);
        release_writers_.push_back(release[1]);
        ++held_;
        changed_.notify_all();
      }
      // Closing the write end shows up on release[0] as a hang-up, which poll() reports without
      // being asked.
      pollfd entries[2] = {{connection, POLLIN, 0}, {release[0], POLLIN, 0}};
      ::poll(entries, 2, 60000);
      ::close(release[0]);
      // Zero is an orderly close and a negative value a reset; both count as abandoned. If the
      // bridge let go at the same moment as a release, the abandonment wins and no answer is sent.
      if (entries[0].revents != 0 && ::recv(connection, block, sizeof block, 0) <= 0) {
        const std::lock_guard lock(mutex_);
        ++abandoned_;
        changed_.notify_all();
        ::close(connection);
        return;
      }
      const std::lock_guard lock(mutex_);
      data = released_data_;
    }
    const std::string line = R"({"version":"v0","request_id":)" + json(id) +
                             R"(,"trace_id":"t","status":"ok","data":)" + *data +
                             R"(,"error":null,"fallback_used":false,"cost":{"duration_ms":1}})"
                             "\n";
    // The bridge may already be gone. Without MSG_NOSIGNAL the write could raise SIGPIPE and end
    // the whole test program.
    [[maybe_unused]] const ssize_t sent =
        ::send(connection, line.data(), line.size(), MSG_NOSIGNAL);
    ::close(connection);
  }

  Reply reply_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // One write end per held request, or -1 once it is closed or if it had no pipe.
  std::vector<int> release_writers_;
  // Atomic because the acceptor reads it without taking the mutex.
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  // Guards the release pipes, the counts and the released data.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> counts_;
  int held_ = 0;
  int abandoned_ = 0;
  std::string released_data_;
};

// A code.declarations answer, for a map and for a ranked search alike.
constexpr std::string_view k_small_map =
    R"x({"files":[{"declarations":[{"column":10,"end_line":5,"kind":"method","line":4,)x"
    R"x("match":"exact","name":"run","qualified_name":"A#run()","signature":"void run()"}],)x"
    R"x("path":"A.java"}],"skipped":[],"skipped_total":0,"truncated":false})x";

// A service that answers documents of another shape (another version, or not the service at
// all) gets a tool error from each tool that cannot read them, never a crash: the session goes on.
TEST(McpAgent, AnswersOfAnotherShapeAreToolErrorsAndTheSessionGoesOn) {
  const std::string shapes[] = {
      R"({"files":7,"references":{},"calls":"x","matches":null,"lines":[1,2],"next":3})",
      R"({"files":[{"path":1,"declarations":[{"kind":"method","line":"x"}]}],"references":[1,)"
      R"({"path":[]},{"kind":2}],"calls":[{"line":-1}],"matches":[[]],"skipped":[{"path":3}]})",
      R"({"files":[{"declarations":[{"kind":"class","line":1,"end_line":1,"name":"A",)"
      R"("supertypes":[1,{"x":2}]}]}],"references":[{"path":"A.java","line":1,)"
      R"("kind":"supertype","enclosing":"A"}],"total_lines":"many","skipped_total":-4})",
  };
  for (const std::string& shape : shapes) {
    SCOPED_TRACE(shape);
    StandIn service([&](const std::string&, int) -> std::optional<std::string> { return shape; });
    McpProcess bridge = start_bridge(service.port());
    initialize(bridge);
    const std::pair<std::string_view, std::string_view> calls[] = {
        {"repo_map", R"({"path":"/r"})"},
        {"find_symbol", R"({"query":"A","path":"/r","include_body":true})"},
        {"find_references", R"({"name":"A","path":"/r"})"},
        {"call_hierarchy", R"({"name":"A","direction":"callers","path":"/r"})"},
        {"find_subtypes", R"({"name":"B","path":"/r"})"},
        {"read_code", R"({"path":"/r/A.java"})"},
        {"search_code", R"({"pattern":"A","path":"/r"})"},
    };
    int id = 1;
    for (const auto& [tool, arguments] : calls) {
      SCOPED_TRACE(tool);
      const ToolAnswer answer = call(bridge, std::to_string(id++), tool, arguments);
      EXPECT_FALSE(answer.line.empty());
      // Where every member has another type, every tool says it cannot read the answer.
      if (&shape == &shapes[0]) {
        EXPECT_TRUE(answer.is_error);
        EXPECT_THAT(answer.text, StartsWith("unexpected code."));
      }
    }
    EXPECT_FALSE(call(bridge, "99", "system_health", "{}").line.empty());
    EXPECT_EQ(bridge.close_and_wait(), 0);
  }
}

TEST(McpAgent, CallsRunSideBySideWithProgressAndCancellation) {
  // The first and the third map are held; everything else is answered at once.
  StandIn service([](const std::string& action, int count) -> std::optional<std::string> {
    if (action == "code.declarations" && count != 2) return std::nullopt;
    return std::string(k_small_map);
  });
  McpProcess bridge = start_bridge(service.port());
  initialize(bridge);

  ASSERT_TRUE(
      bridge.send(call_line("1", "repo_map", R"({"path":"/r"})", R"({"progressToken":"slow-1"})")));
  ASSERT_TRUE(service.wait_for_held(1));
  // A call sent after the slow one is answered while it still runs.
  ASSERT_TRUE(bridge.send(call_line("2", "find_symbol", R"({"query":"run","path":"/r"})")));
  const std::optional<std::string> quick = bridge.take_answer("2");
  ASSERT_TRUE(quick);
  EXPECT_THAT(*quick, HasSubstr("/r/A.java:4-5  method A#run()  (exact)"));

  // Past a second, progress at least once a second, echoing the token.
  const auto progress = [](const std::string& line) {
    return line.find("notifications/progress") != std::string::npos &&
           line.find(R"("progressToken":"slow-1")") != std::string::npos;
  };
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(bridge.take_line(progress, 5s));
  ASSERT_TRUE(bridge.take_line(progress, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  service.release_all(std::string(k_small_map));
  const std::optional<std::string> slow = bridge.take_answer("1");
  ASSERT_TRUE(slow);
  EXPECT_THAT(*slow, HasSubstr("/r/A.java"));

  // A cancelled call's connection is closed, and it gets no answer.
  ASSERT_TRUE(
      bridge.send(call_line("3", "repo_map", R"({"path":"/r"})", R"({"progressToken":7})")));
  ASSERT_TRUE(service.wait_for_held(2));
  ASSERT_TRUE(bridge.send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3,"reason":"user"}})"));
  EXPECT_TRUE(service.wait_for_abandoned(1));
  ASSERT_TRUE(
      bridge.send(R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})"));
  EXPECT_EQ(bridge.take_answer("123456789012345678901234567890"),
            R"({"id":123456789012345678901234567890,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(bridge.close_and_wait(), 0);

  // Nothing came after the slow call's answer for it, and nothing at all for the cancelled one.
  const std::vector<std::string> lines = bridge.all_lines();
  const auto answered = std::find(lines.begin(), lines.end(), *slow);
  ASSERT_NE(answered, lines.end());
  EXPECT_EQ(std::find_if(answered, lines.end(), progress), lines.end());
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(R"({"id":3,)"), std::string::npos) << line;
  }
}

std::string rpc_error(std::string_view id, int code, std::string_view message) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":)" + json(message) +
         R"(},"id":)" + std::string(id) + R"(,"jsonrpc":"2.0"})";
}

// With every worker's call held by a service that never answers, the bridge holds a bounded
// number of further calls and bytes, and refuses the rest at once: before, 30 calls of 40 MiB
// took it to 1.3 GB.
TEST(McpAgent, CallsPastTheQueuesRoomAreRefusedAtOnceAndMemoryStaysBounded) {
  StandIn service(
      [](const std::string&, int) -> std::optional<std::string> { return std::nullopt; });
  McpProcess bridge = start_bridge(service.port());
  initialize(bridge);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(bridge.send(call_line(std::to_string(i), "repo_map", R"({"path":"/r"})")));
  }
  ASSERT_TRUE(service.wait_for_held(8));

  // The first call of 40 MiB waits for a worker; with any other, the calls held would pass
  // 64 MiB.
  const std::string big_arguments = R"({"edits":[{"file":"/r/A.java","search":")" +
                                    std::string(40 << 20, 'x') + R"(","replace":"y"}]})";
  for (int i = 100; i < 112; ++i) {
    ASSERT_TRUE(bridge.send(call_line(std::to_string(i), "edit_files", big_arguments)));
  }
  for (int i = 101; i < 112; ++i) {
    const std::string id = std::to_string(i);
    EXPECT_EQ(bridge.take_answer(id),
              rpc_error(id, -32000,
                        "Server busy: with this call, the tool calls running or waiting would "
                        "hold more than 67108864 bytes of messages; send it again once one of "
                        "them is answered"));
  }
  if (!k_sanitized) {
    // One call held, one line being read and its tree, and the program itself.
    EXPECT_LT(status_kib(bridge.pid(), "VmHWM"), 256u << 10);
  }

  // Small calls: 8 run and 32 wait, the 9th of them the big one.
  for (int i = 200; i < 231; ++i) {
    ASSERT_TRUE(bridge.send(call_line(std::to_string(i), "system_health", "{}")));
  }
  ASSERT_TRUE(bridge.send(call_line("231", "system_health", "{}")));
  EXPECT_EQ(bridge.take_answer("231"),
            rpc_error("231", -32000,
                      "Server busy: 40 tool calls are running or waiting, as many as the bridge "
                      "holds; send this call again once one of them is answered"));

  // A cancelled call that waits gives its room back at once.
  ASSERT_TRUE(bridge.send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":100}})"));
  ASSERT_TRUE(bridge.send(call_line("300", "edit_files", big_arguments)));
  // Messages are routed in order: a refusal of call 300 would come before the ping's answer.
  ASSERT_TRUE(bridge.send(R"({"jsonrpc":"2.0","id":301,"method":"ping"})"));
  EXPECT_EQ(bridge.take_answer("301"), R"({"id":301,"jsonrpc":"2.0","result":{}})");
  for (const std::string& line : bridge.all_lines()) {
    EXPECT_THAT(line, testing::Not(HasSubstr(R"("id":300,)"))) << line;
    EXPECT_THAT(line, testing::Not(testing::ContainsRegex(R"("id":2[0-2][0-9],)"))) << line;
  }
}

// A message line may be 64 MiB long without its line end; one byte more is a parse error, the
// line is skipped and the next one is read. Before, the bound was not checked on the block that
// held the line feed, and a line of 64 MiB + 49 bytes was answered.
TEST(McpAgent, ALineOverTheBoundIsAParseErrorAndTheNextLineIsRead) {
  McpProcess bridge = start_bridge(pick_free_port());  // pings need no service
  constexpr std::size_t k_bound = std::size_t{64} << 20;
  const auto ping_of_size = [](std::string_view id, std::size_t size) {
    std::string line = R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"ping")";
    line.append(size - line.size() - 1, ' ');
    return line + "}";
  };
  const std::string refused =
      rpc_error("null", -32700, "Parse error: message exceeds 67108864 bytes");
  // The line end, LF or CR LF, is not counted: line 2 ends with CR LF.
  const struct {
    std::string_view id;
    std::size_t size;
    std::string_view before_line_feed;
    bool is_answered;
  } cases[] = {
      {"1", k_bound, "", true},       {"2", k_bound, "\r", true},   {"3", k_bound + 1, "", false},
      {"4", k_bound + 49, "", false}, {"5", k_bound - 1, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "id " << c.id);
    ASSERT_TRUE(bridge.send(ping_of_size(c.id, c.size) + std::string(c.before_line_feed)));
    EXPECT_EQ(bridge.take_line(60s),
              c.is_answered ? R"({"id":)" + std::string(c.id) + R"(,"jsonrpc":"2.0","result":{}})"
                            : refused);
  }
  EXPECT_EQ(bridge.close_and_wait(), 0);
}

}  // namespace
}  // namespace adapter::testing_support
