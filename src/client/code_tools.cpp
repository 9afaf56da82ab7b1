/*
 * Turns an agent's search and reading tools into code.* calls to the service, and the answers into
 * a page of text with a matching structuredContent object. A list tool settles its root, checks
 * the cursor against its arguments, calls the service and builds entries that render_list cuts to
 * `limit` and `max_bytes`; find_symbol and read_code do their own cutting. No result is kept
 * between pages: a cursor holds a position, and the next page asks the service again. The tools
 * dereference required arguments untested, so arguments must match the schemas given here before a
 * tool runs.
 */
#include "client/code_tools.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_reader.hpp"
#include "base/text.hpp"
#include "client/cursor.hpp"
#include "client/map_scan.hpp"
#include "client/map_view.hpp"
#include "client/symbol_search.hpp"
#include "client/tool_errors.hpp"
#include "client/tool_support.hpp"

namespace adapter {

using namespace tool_support;

namespace {

// Entries in one page of a list unless `limit` says otherwise, and the most it may say.
constexpr std::size_t k_default_entries = 50;
// Reaches callers as the schema's maximum in entries_limit. Raising it also raises what
// references_tool and search_tool ask of the service, since they send from + limit + k_lookahead.
constexpr std::size_t k_largest_entries = 500;
// The page size of find_symbol: symbol_arguments announces it and symbols_tool applies it, so both
// must go on reading this one constant.
constexpr std::size_t k_default_matches = 20;
// Entries asked for beyond a page, so that an answer can say how many follow it: the service
// stops its walk at `limit`, so asking for everything of a common name would read it all.
constexpr std::size_t k_lookahead = 1000;
// The service ranks at most this many declarations in one answer.
constexpr std::size_t k_largest_ranked = 10000;
// Skipped files listed in a result; the rest are counted.
constexpr std::size_t k_skipped_listed = 20;
// At most this many files are asked for their types one by one when subtypes are looked up;
// more are read in one walk of the tree.
constexpr std::size_t k_subtype_files_one_by_one = 32;
// List cursors hold `from`, an index into the whole list; read_code cursors hold `line` and
// `column` instead. page_start refuses a cursor without `from` and read_tool one without `line`,
// so renaming a key makes cursors already given out unusable.
constexpr std::string_view k_cursor_from = "from";
constexpr std::string_view k_cursor_line = "line";
constexpr std::string_view k_cursor_column = "column";

// Sent as `kinds` by subtypes_tool, which looks for the innermost type around a line. With methods
// in the answer, a method around a local class could be taken for that type.
constexpr std::string_view k_kinds_of_types[] = {"class", "interface", "enum", "record",
                                                 "annotation"};

// ---- Schemas ----

JsonValue kinds_property(std::initializer_list<std::string_view> kinds,
                         std::string_view description) {
  JsonValue items = one_of_texts(kinds);
  JsonValue schema = array_of(std::move(items));
  schema.set("description", description);
  // An empty list cannot pass the schema, so leaving `kinds` out is the one way to ask for every
  // kind.
  schema.set("minItems", 1);
  return schema;
}

// The default stands both in the description and in the schema's `default`, from the one
// parameter, so the two cannot drift apart. The tool must pass the same constant to
// whole_argument, or a call without `limit` gets another page size than announced.
JsonValue entries_limit(std::size_t default_limit) {
  JsonValue limit =
      typed("integer", "Most entries in one page (default " + std::to_string(default_limit) +
                           "); max_bytes may cut a page shorter.");
  limit.set("minimum", 1);
  limit.set("maximum", static_cast<std::uint64_t>(k_largest_entries));
  limit.set("default", static_cast<std::uint64_t>(default_limit));
  return limit;
}

// Optional in each schema that uses it, because searched_root falls back to the session's last
// warm-up. read_code has no such fallback and requires its own `path`.
JsonValue searched_path() {
  return absolute_path(
      "Absolute path of the directory or .java file to read; by default the root of this "
      "session's last system_warmup.");
}

// Sets the length bounds of a name; search_arguments uses it for its pattern too. With at least
// one character required, the tools need no test for an empty name before they call the service.
JsonValue identifier(std::string_view description) {
  JsonValue name = typed("string", description);
  name.set("minLength", 1);
  name.set("maxLength", 1024);
  return name;
}

// Declares the two members that add_skipped writes, so a change to one needs the same change to
// the other.
JsonValue skipped_properties(Properties& properties) {
  JsonValue skipped =
      open_object({{"path", typed("string")}, {"reason", typed("string")}}, {"path", "reason"});
  properties.emplace_back("skipped", array_of(skipped));
  properties.emplace_back("skipped_total",
                          typed("integer", "Files the service could not read, all of them."));
  return skipped;
}

// Every list result: its entries, how many there are, the files left out, and paging.
JsonValue list_output(std::string_view list_key, JsonValue entry, Properties properties,
                      std::initializer_list<std::string_view> required) {
  // The schema side of render_list and add_skipped: whatever they write for a list must be
  // declared here. The tool's own members come in through `properties`, and `root` is declared
  // here though each tool writes it itself.
  properties.emplace_back(std::string(list_key), array_of(std::move(entry)));
  properties.emplace_back("root", typed("string"));
  properties.emplace_back("total",
                          typed("integer", "Entries known: all of them when total_exact."));
  properties.emplace_back("total_exact", typed("boolean"));
  skipped_properties(properties);
  paging_properties(properties);
  JsonValue schema = open_object(std::move(properties), {});
  // open_object gets no required names because `list_key` is known only at run time; the list is
  // put together here and set afterwards. For search_code it holds the eight common names, then
  // `matches`, then `pattern`.
  JsonValue names = strings({"root", "total", "total_exact", "skipped", "skipped_total",
                             "truncated", "left_out", "cursor"});
  names.push_back(list_key);
  for (const std::string_view name : required) names.push_back(name);
  schema.set("required", std::move(names));
  return schema;
}

// `extra` takes the members that differ between tools, such as `kind` or `in` with `enclosing`, or
// `caller` with `callee`. They are declared but not required; only the four common ones are.
JsonValue site_entry(std::initializer_list<std::pair<std::string_view, JsonValue>> extra) {
  Properties properties = {{"path", typed("string")},
                           {"line", typed("integer")},
                           {"column", typed("integer", "Byte of the line, from 1.")},
                           {"text", typed("string", "The line, cut at 200 bytes.")}};
  for (const auto& [key, value] : extra) properties.emplace_back(std::string(key), value);
  return open_object(std::move(properties), {"path", "line", "column", "text"});
}

// ---- A result being made ----

// The members of a structuredContent object, written sorted by key as every object the bridge
// writes.
class ObjectWriter {
 public:
  // `json` must already be valid JSON: it is copied into the object without escaping or checking.
  // A key given twice is written twice, so each member may be added only once.
  void raw(std::string key, std::string json) {
    members_.emplace_back(std::move(key), std::move(json));
  }
  // The way in for anything that is not yet JSON: quoted() turns the value into a JSON string
  // before raw() stores it.
  void text(std::string key, std::string_view value) { raw(std::move(key), quoted(value)); }
  void whole(std::string key, std::uint64_t value) { raw(std::move(key), number(value)); }
  void flag(std::string key, bool value) { raw(std::move(key), value ? "true" : "false"); }
  // An estimate for the page budget, made without writing the object: 2 for the braces, and for
  // each member 4 for two quotes, a colon and a comma. A single `line` with value 7 counts 2 + 4 +
  // 1 + 4 = 11 and takes 10, as the last member has no comma. Escapes in a key are not counted.
  std::size_t size() const {
    std::size_t size = 2;
    for (const auto& [key, json] : members_) size += key.size() + json.size() + 4;
    return size;
  }
  std::string json() {
    // Sorting happens here, so members may be added in any order. It reorders the stored members,
    // which is why this method is not const.
    std::sort(members_.begin(), members_.end());
    std::string out = "{";
    for (const auto& [key, value] : members_) {
      // A size of 1 means that only the opening brace is there, so the first member gets no comma
      // before it.
      if (out.size() > 1) out.push_back(',');
      write_json_string(key, out);
      out.push_back(':');
      out.append(value);
    }
    out.push_back('}');
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

// One entry of a list: its lines in the text and its object in structuredContent.
struct Entry {
  // Must end in a line feed, since render_list joins the texts without a separator. Both forms of
  // an entry are made together and charged together, so neither output can show an entry that the
  // other lacks.
  std::string text;
  std::string json;
};

// A list of entries from the service's answer, of which a page is shown.
struct ListResult {
  // Written into the cursor, and compared by page_start on the next call; it must be the same name
  // that the tool passes there.
  std::string tool;
  std::string list_key;  // the structuredContent member that holds the entries
  std::string header;    // the first line of the text
  std::string empty;     // said instead of entries when there are none
  ObjectWriter members;  // the other members of structuredContent
  std::string skipped_text;
  // Entries before `from` are not built at all, so from + entries.size() is the number of entries
  // known.
  std::vector<Entry> entries;  // from the first of this page on
  std::size_t from = 0;        // the index of entries[0] in the whole list
  bool is_exact = true;        // whether the service gave every entry after `from`
};

// The source line's own indentation is dropped, so that lines from different depths of code stand
// in one column under their places.
std::string text_block(std::string_view line) {
  return "    " + std::string(trim_white_space(line)) + "\n";
}

// Makes the token for the next page: the tool's name, the index of the first entry not yet shown,
// and the checksum of the arguments. After a first page of 50 entries, `from` is 50.
std::string relative_cursor(std::string_view tool, std::uint32_t check, std::size_t from) {
  JsonValue state = JsonValue::object();
  state.set(k_cursor_tool, tool);
  state.set(k_cursor_from, static_cast<std::uint64_t>(from));
  state.set(k_cursor_check, static_cast<std::uint64_t>(check));
  return encode_cursor(state);
}

// Where a page of `tool` starts, from its cursor, or why the cursor is refused.
Result<std::size_t> page_start(const JsonValue& arguments, std::string_view tool,
                               std::uint32_t check, std::string_view arguments_words) {
  // No cursor means the first page, which begins at index 0.
  const std::string* cursor = text_argument(arguments, "cursor");
  if (cursor == nullptr) return std::size_t{0};
  Result<JsonValue> state = decode_cursor(*cursor);
  if (!state) return fail("argument `cursor`: " + state.error());
  const JsonValue* owner = state->find(k_cursor_tool);
  const JsonValue* made_for = state->find(k_cursor_check);
  const JsonValue* from = state->find(k_cursor_from);
  // The owner is tested before the checksum, so that a cursor of another tool is reported as such
  // and not as one made for other arguments.
  if (owner == nullptr || owner->if_string() == nullptr || *owner->if_string() != tool ||
      from == nullptr || from->if_unsigned() == nullptr) {
    return fail("argument `cursor`: this cursor belongs to another tool; " + std::string(tool) +
                " takes only cursors that " + std::string(tool) + " gave out");
  }
  // Ties the index to the list it was counted in: the same index under another name or root would
  // skip unrelated entries. `limit` and `max_bytes` are not part of the checksum in the list
  // tools, so a caller may change the page size between pages.
  if (made_for == nullptr || made_for->if_unsigned() == nullptr ||
      *made_for->if_unsigned() != check) {
    return fail("argument `cursor`: this cursor was given out for another " +
                std::string(arguments_words) + "; pass it with the arguments it came with");
  }
  // Not compared with the length of the list, which is unknown until the service has answered. The
  // callers must deal with an index past the end.
  return static_cast<std::size_t>(*from->if_unsigned());
}

// Fills one page in list order until `limit` entries are shown or the next one would not fit, then
// adds the paging members and writes the object. The tool's own members must be in `list.members`
// before the call, both to be counted and to be written.
ToolOutcome render_list(ListResult& list, std::size_t limit, std::uint32_t check,
                        std::size_t max_bytes) {
  const AnswerBudget budget(max_bytes);
  const std::size_t total = list.from + list.entries.size();
  std::string text = list.header;
  text += list.skipped_text;
  if (list.entries.empty()) text += list.empty;
  // Room for the footer with its cursor and for the members written after the entries.
  const std::size_t reserve = 400;
  // Text and structuredContent are counted side by side, because the same entry has a different
  // size in each. Both start with what is already fixed, plus the reserve for what is added after
  // the loop.
  PieceSize used{text.size() + reserve, list.members.size() + reserve};
  std::string entries_json = "[";
  std::size_t shown = 0;
  for (const Entry& entry : list.entries) {
    if (shown == limit) break;
    // The 1 is the comma that separates the entry from its neighbour in the JSON array.
    const PieceSize size{entry.text.size(), entry.json.size() + 1};
    // The first entry is taken even when it is larger than the budget. Otherwise the page would be
    // empty, its cursor would point at the same entry, and the caller could never get past it.
    if (shown > 0 && !budget.fits(used + size)) break;
    used += size;
    text += entry.text;
    if (shown > 0) entries_json.push_back(',');
    entries_json += entry.json;
    ++shown;
  }
  entries_json.push_back(']');
  // With from 50, 70 entries built and a limit of 50, total is 120, next is 100 and left is 20;
  // the footer then says entries 51 to 100 of 120.
  const std::size_t next = list.from + shown;
  const std::size_t left = total - next;
  std::string cursor;
  // A cursor is given out only while known entries remain; on the last page the member `cursor` is
  // null and the text has no footer.
  if (left > 0) {
    cursor = relative_cursor(list.tool, check, next);
    text += "(Entries " + number(list.from + 1) + " to " + number(next) + " of " + number(total) +
            (list.is_exact ? "" : " and more") + ". Next entries: the same call with cursor " +
            cursor + ")\n";
  }
  list.members.raw(list.list_key, std::move(entries_json));
  list.members.raw("cursor", cursor.empty() ? std::string("null") : quoted(cursor));
  list.members.whole("left_out", left);
  // When the service cut its list, this is the number of entries known and not of all that exist;
  // `total_exact` tells the two cases apart.
  list.members.whole("total", total);
  list.members.flag("total_exact", list.is_exact);
  list.members.flag("truncated", left > 0);
  return ToolOutcome{std::move(text), list.members.json(), false};
}

// The path a tool reads: its `path`, or the root of this session's last warm-up.
Result<std::string> searched_root(ToolSession& session, const JsonValue& arguments,
                                  std::string_view tool) {
  // A given path wins over the last warm-up, and giving one does not change what the session
  // remembers. With neither, the failure text tells the caller both ways to go on.
  if (const std::string* path = text_argument(arguments, "path")) return *path;
  if (std::optional<std::string> last = session.last_root()) return std::move(*last);
  return fail(std::string(tool) +
              " needs a path: none was given, and this session has had no system_warmup to take "
              "its root from. Next: give the argument path (absolute), or call system_warmup "
              "with the project's root first.");
}

// The service's answer as a tree, or a tool error's text.
Result<JsonValue> answer_data(const Result<ServiceAnswer>& answer, std::string_view action,
                              std::string_view root) {
  // Three stages can fail, each with its own text: no answer came, the service answered with an
  // error, or the data is not a JSON object. Callers may therefore look up members in the result
  // without testing its type again.
  if (!answer) return fail(explain_call_failure(answer.error()));
  if (!answer->is_ok()) return fail(explain_service_error(*answer, root));
  Result<JsonValue> data = decode_json(answer->data());
  if (!data || !data->is_object()) return fail("unexpected " + std::string(action) + " answer");
  return data;
}

// Missing members and members of another type read as an empty text. The reference points into
// `object`, or to the static empty string, so it must not be used after `object` is gone.
const std::string& text_of(const JsonValue& object, std::string_view key) {
  static const std::string none;
  const JsonValue* member = object.find(key);
  return member != nullptr && member->if_string() != nullptr ? *member->if_string() : none;
}

// Zero stands for a missing member or one of another type. Lines and columns count from 1, so
// read_lines and read_tool can take a zero as not given.
std::uint64_t whole_of(const JsonValue& object, std::string_view key) {
  const JsonValue* member = object.find(key);
  return member != nullptr && member->if_unsigned() != nullptr ? *member->if_unsigned() : 0;
}

// An absent flag reads as false, so an answer without `truncated` counts as a complete list.
bool flag_of(const JsonValue& object, std::string_view key) {
  const JsonValue* member = object.find(key);
  return member != nullptr && member->if_bool() != nullptr && *member->if_bool();
}

// For lists that may be absent, such as `skipped`: absent and empty are treated alike. Where a
// missing list must be reported as a malformed answer, entries_of is used instead.
const JsonValue::Array& array_of_member(const JsonValue& object, std::string_view key) {
  static const JsonValue::Array none;
  const JsonValue* member = object.find(key);
  return member != nullptr && member->if_array() != nullptr ? *member->if_array() : none;
}

// The list an answer is about: an array of objects, or the answer is of another shape than
// this bridge reads.
Result<const JsonValue::Array*> entries_of(const JsonValue& data, std::string_view key,
                                           std::string_view action) {
  // Checking that every element is an object lets the callers read members from each one directly.
  // An empty array passes and means that nothing was found. The pointer leads into `data`, which
  // must outlive its use.
  const JsonValue* member = data.find(key);
  if (member == nullptr || member->if_array() == nullptr ||
      !std::all_of(member->if_array()->begin(), member->if_array()->end(),
                   [](const JsonValue& entry) { return entry.is_object(); })) {
    return fail("unexpected " + std::string(action) + " answer: " + std::string(key) +
                " is not a list of objects");
  }
  return member->if_array();
}

// The files the service skipped, in the text and in structuredContent, with absolute paths.
void add_skipped(const JsonValue& data, std::string_view root, ListResult& list) {
  const JsonValue::Array& skipped = array_of_member(data, "skipped");
  // The larger of the two numbers is taken, because a missing `skipped_total` reads as 0 and must
  // not hide the files that are listed.
  const std::uint64_t total =
      std::max<std::uint64_t>(whole_of(data, "skipped_total"), skipped.size());
  std::string json = "[";
  if (!skipped.empty()) list.skipped_text = "Not read (the rest was): ";
  for (std::size_t i = 0; i < skipped.size() && i < k_skipped_listed; ++i) {
    const std::string path = join_map_path(root, text_of(skipped[i], "path"));
    const std::string& reason = text_of(skipped[i], "reason");
    list.skipped_text += (i > 0 ? "; " : "") + path + ": " + reason;
    if (i > 0) json.push_back(',');
    json += R"({"path":)" + quoted(path) + R"(,"reason":)" + quoted(reason) + "}";
  }
  // With 25 files listed and a total of 40, the loop writes 20 of them and this adds that 20 more
  // follow. The files beyond the listing limit are counted here, whether the service named them or
  // not.
  if (total > std::min(skipped.size(), k_skipped_listed))
    list.skipped_text +=
        "; and " + number(total - std::min(skipped.size(), k_skipped_listed)) + " more";
  if (!skipped.empty()) list.skipped_text += ".\n";
  json.push_back(']');
  // Both members go in before the page is filled, so their size is already part of the budget that
  // the entries compete for.
  list.members.raw("skipped", std::move(json));
  list.members.whole("skipped_total", total);
}

// The kinds as given, for the checksum of a cursor. Their order counts: class before enum and enum
// before class make different texts, so the next page must repeat the list as it was. Without
// kinds the text is empty.
std::string kinds_words(const JsonValue& arguments) {
  const JsonValue* kinds = arguments.find("kinds");
  return kinds == nullptr ? std::string() : to_compact_json(*kinds);
}

// The form path:line:column, for instance src/A.java:12:5, heads each entry of the site lists.
std::string position_text(std::string_view path, std::uint64_t line, std::uint64_t column) {
  return std::string(path) + ":" + number(line) + ":" + number(column);
}

// A list of sites (references, matching lines) from `from` on: each with its place, its label
// (`kind` or `in`), the declaration it is in and its line, in the text and in structuredContent.
Result<ListResult> site_list(const JsonValue& data, const std::string& root, std::string_view tool,
                             std::string_view list_key, std::string_view action,
                             std::string_view label, std::size_t from) {
  ListResult list;
  list.tool = tool;
  list.list_key = list_key;
  add_skipped(data, root, list);
  Result<const JsonValue::Array*> listed = entries_of(data, list_key, action);
  if (!listed) return std::move(listed).failure();
  const JsonValue::Array& found = **listed;
  // A cut answer makes the total a lower bound, which the tools' headers word as `more than`.
  list.is_exact = !flag_of(data, "truncated");
  // The list is fetched anew for each page and may have become shorter since the cursor was given
  // out. With from 100 and 80 sites found, the page starts at 80 and is empty instead of reading
  // past the end.
  list.from = std::min(from, found.size());
  for (std::size_t i = list.from; i < found.size(); ++i) {
    const JsonValue& site = found[i];
    const std::string path = join_map_path(root, text_of(site, "path"));
    const std::string& enclosing = text_of(site, "enclosing");
    Entry entry;
    // The declaration is left out of the text when the site lies outside every one, while the JSON
    // member `enclosing` stays, as an empty text.
    entry.text = position_text(path, whole_of(site, "line"), whole_of(site, "column")) + "  " +
                 text_of(site, label) + (enclosing.empty() ? "" : "  in " + enclosing) + "\n" +
                 text_block(text_of(site, "text"));
    ObjectWriter json;
    json.whole("column", whole_of(site, "column"));
    json.text("enclosing", enclosing);
    // The label is also the member's key, `kind` for references and `in` for searches, and must
    // match the extra member that the tool's schema gives to site_entry.
    json.text(std::string(label), text_of(site, label));
    json.whole("line", whole_of(site, "line"));
    json.text("path", path);
    json.text("text", text_of(site, "text"));
    entry.json = json.json();
    list.entries.push_back(std::move(entry));
  }
  return list;
}

// A range such as 12-40, or the first line alone when the end is the same line or is missing and
// so reads as 0.
std::string line_range(std::uint64_t line, std::uint64_t end_line) {
  return end_line > line ? number(line) + "-" + number(end_line) : number(line);
}

// ---- Reading lines ----

struct ReadPage {
  std::uint64_t start_line = 1;
  std::uint64_t start_column = 1;
  std::uint64_t end_line = 0;
  std::uint64_t total_lines = 0;
  // The first element may be the rest of a line, beginning at start_column; the others begin at
  // their first byte.
  std::vector<std::string> lines;
  // Where the service stopped, when it gave such a place. body_of takes it as the sign of a cut
  // body, and read_tool makes its cursor from it.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> next;  // line and column
};

// One code.read call with its answer checked and unpacked. It serves both read_tool, which pages
// through a file, and body_of, which wants the lines of one declaration.
Result<ReadPage> read_lines(ToolSession& session, const std::string& path, std::uint64_t start_line,
                            std::uint64_t start_column, std::optional<std::uint64_t> end_line,
                            std::size_t max_bytes, CallControl& control) {
  JsonValue payload = JsonValue::object();
  payload.set("path", path);
  payload.set("start_line", start_line);
  // Optional members are sent only when they say something: without `start_column` a line is
  // wanted from its first byte, and without `end_line` no end is set.
  if (start_column > 1) payload.set("start_column", start_column);
  if (end_line) payload.set("end_line", *end_line);
  // At least 1 is sent, even when the caller has no room left.
  payload.set("max_bytes", static_cast<std::uint64_t>(std::max<std::size_t>(max_bytes, 1)));
  Result<JsonValue> data =
      answer_data(call(session, "code.read", std::move(payload), control), "code.read", path);
  if (!data) return std::move(data).failure();
  const JsonValue* lines = data->find("lines");
  // A start_line of 0 means that the member is missing. It has to be refused: read_tool computes
  // start_line - 1 for an empty page, which would wrap around to a huge number.
  if (lines == nullptr || lines->if_array() == nullptr || whole_of(*data, "start_line") == 0 ||
      !std::all_of(lines->if_array()->begin(), lines->if_array()->end(),
                   [](const JsonValue& line) { return line.is_string(); })) {
    return fail("unexpected code.read answer");
  }
  ReadPage page;
  page.start_line = whole_of(*data, "start_line");
  page.start_column = whole_of(*data, "start_column");
  page.end_line = whole_of(*data, "end_line");
  page.total_lines = whole_of(*data, "total_lines");
  for (const JsonValue& line : *lines->if_array()) page.lines.push_back(*line.if_string());
  // A `next` that is absent or null leaves the optional empty, which means that there is no
  // further page.
  if (const JsonValue* next = data->find("next"); next != nullptr && next->is_object()) {
    page.next = std::make_pair(whole_of(*next, "start_line"), whole_of(*next, "start_column"));
  }
  return page;
}

// Numbered lines as an agent reads them: "    13| text".
std::string numbered(std::uint64_t line, std::string_view content) {
  // Labels are padded to six places, so the text lines up for numbers up to 999999; a longer
  // number is kept whole and only shifts its own line.
  std::string label = number(line);
  if (label.size() < 6) label.insert(0, 6 - label.size(), ' ');
  return label + "| " + std::string(content) + "\n";
}

// Moves a byte position back to the start of a UTF-8 character, whose later bytes have the form
// 10xxxxxx. In the three bytes of `aé`, position 2 lies inside the second character and becomes 1.
// A position at or past the end gives the whole size, and the result can be 0 when the first
// character is longer than `at`.
std::size_t cut_at_character(std::string_view text, std::size_t at) {
  at = std::min(at, text.size());
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

// ---- find_symbol ----

std::uint32_t symbol_check(std::string_view root, std::string_view query,
                           const JsonValue& arguments) {
  // The arguments that decide which matches there are and in what order. Line feeds keep the parts
  // apart, so that the end of the root cannot pass for the start of the query. `limit` and
  // `include_body` change only how matches are shown and are left out.
  return text_check(std::string(root) + '\n' + std::string(query) + '\n' + kinds_words(arguments));
}

// Where a declaration's text begins: the line of the first word of its signature (an annotation
// or a modifier), looked for upwards from the line of its name.
struct Body {
  // The number of lines[0]; the caller numbers the lines from here and works out where a cut body
  // goes on.
  std::uint64_t start_line = 0;
  std::vector<std::string> lines;
  // Set when lines are missing before the end of the declaration, whether the room ran out here or
  // the service stopped earlier.
  bool is_cut = false;
};

// The declaration's text from its first line (its first modifier or annotation) to end_line, as
// much of it as `room` holds.
Result<Body> body_of(ToolSession& session, const std::string& path, std::uint64_t start_line,
                     std::uint64_t end_line, PieceSize room, CallControl& control) {
  // The end is raised to the start when the service gave none, as a missing end reads as 0. More
  // bytes are asked for than the larger room holds, so that the loop below, which counts line
  // numbers and escapes as well, decides where to cut.
  Result<ReadPage> page = read_lines(session, path, start_line, 1, std::max(end_line, start_line),
                                     std::max(room.text, room.structured) + 8192, control);
  if (!page) return std::move(page).failure();
  Body body;
  body.start_line = start_line;
  PieceSize used;
  for (std::size_t i = 0; i < page->lines.size(); ++i) {
    const std::string& text = page->lines[i];
    const PieceSize size{numbered(start_line + i, text).size(), json_escaped_size(text) + 1};
    // Only whole lines are kept. With a room of 0 the first line already fails the test, and the
    // result is an empty body marked as cut.
    if (used.text + size.text > room.text || used.structured + size.structured > room.structured) {
      body.is_cut = true;
      break;
    }
    used += size;
    body.lines.push_back(text);
  }
  if (page->next) body.is_cut = true;
  return body;
}

// Names near the query, from the service's ranked matches of its halves.
std::vector<std::string> nearest_declared(ToolSession& session, const std::string& root,
                                          std::string_view query, const JsonValue& arguments,
                                          CallControl& control) {
  std::vector<std::string> names;
  // Takes the part after the last dot or #, as declarations are compared by simple name:
  // HashMap#putVal gives putVal. A query without either is used whole.
  const std::string_view last = query.substr(
      query.find_last_of(".#") == std::string_view::npos ? 0 : query.find_last_of(".#") + 1);
  for (const std::string& probe : probes_for_nearest(last)) {
    JsonValue payload = JsonValue::object();
    payload.set("path", root);
    payload.set("name", probe);
    payload.set("match", "ranked");
    payload.set("limit", 1000);
    if (const JsonValue* kinds = arguments.find("kinds")) payload.set("kinds", *kinds);
    Result<JsonValue> data = answer_data(
        call(session, "code.declarations", std::move(payload), control), "code.declarations", root);
    // A failed probe is passed over: these names only improve an error text, and a failure here
    // must not replace the message that nothing matched.
    if (!data) continue;
    for (const JsonValue& file : array_of_member(*data, "files")) {
      for (const JsonValue& declaration : array_of_member(file, "declarations"))
        names.push_back(text_of(declaration, "name"));
    }
  }
  // At most five names are asked for, nearest to the simple name and not to the whole query.
  return nearest_names(names, last, 5);
}

}  // namespace

// Only `query` is required, and symbols_tool dereferences it without a test. The description lists
// the ways of matching that symbol_output names in its `match` member.
JsonValue symbol_arguments() {
  JsonValue query = identifier(
      "A name, or part of one: exact, in another letter case, a prefix, camelCase initials (gPN "
      "for getPoolNames) or a part of it; qualified names rank their own first (HashMap.putVal, "
      "HashMap#putVal, java.util.HashMap.putVal).");
  JsonValue limit = entries_limit(k_default_matches);
  JsonValue include_body = typed(
      "boolean",
      "Also give each match's source text, from its first line to its last, within max_bytes.");
  // Bodies cost one more call to the service for each match shown, so they are read only when
  // asked for.
  include_body.set("default", false);
  return closed_object(
      {{"query", std::move(query)},
       {"kinds", kinds_property({"class", "interface", "enum", "record", "annotation", "method",
                                 "constructor", "field", "enum_constant"},
                                "Only declarations of these kinds (default every kind).")},
       {"limit", std::move(limit)},
       {"path", searched_path()},
       {"include_body", std::move(include_body)},
       {"cursor", cursor_property()},
       {"max_bytes", max_bytes_property()}},
      {"query"});
}

// Declares what symbols_tool writes by hand, without list_output, so the two must be changed
// together. The three body members are not required, since they appear only with `include_body`.
JsonValue symbol_output() {
  JsonValue match = open_object(
      {{"path", typed("string")},
       {"line", typed("integer", "Of the name.")},
       {"column", typed("integer")},
       {"end_line", typed("integer", "Of the closing } or ;.")},
       {"kind", one_of_texts({"class", "interface", "enum", "record", "annotation", "method",
                              "constructor", "field", "enum_constant"})},
       {"name", typed("string")},
       {"qualified_name",
        typed("string",
              "pkg.Outer.Inner for a type, pkg.Outer#name(Type,...) for a method, "
              "pkg.Outer#name for a field: it names the enclosing type.")},
       {"signature", typed("string", "On one line, comments left out; cut after 200 bytes.")},
       {"match", one_of_texts({"exact", "case_insensitive", "prefix", "camel_case", "substring"})},
       {"body", typed("string", "With include_body: the lines from body_start_line on.")},
       {"body_start_line", typed("integer")},
       {"body_cut", typed("boolean", "Whether max_bytes cut the body short.")}},
      {"path", "line", "end_line", "kind", "name", "qualified_name", "signature", "match"});
  Properties properties = {{"query", typed("string")},
                           {"root", typed("string")},
                           {"total", typed("integer", "Matches known: all when total_exact.")},
                           {"total_exact", typed("boolean")},
                           {"matches", array_of(std::move(match))},
                           {"nearest", array_of(typed("string"))}};
  skipped_properties(properties);
  paging_properties(properties);
  return open_object(std::move(properties), {"query", "root", "total", "total_exact", "matches",
                                             "skipped", "truncated", "left_out", "cursor"});
}

// Asks for the ranked declarations from the best on, flattens them into one list, and shows the
// part that begins at the cursor. It does not use render_list, because the text of a body depends
// on the room that is left when its match is reached.
ToolOutcome symbols_tool(ToolSession& session, const JsonValue& arguments, CallControl& control) {
  const std::string query = *text_argument(arguments, "query");
  Result<std::string> root = searched_root(session, arguments, "find_symbol");
  if (!root) return tool_error(root.error());
  const std::size_t limit = whole_argument(arguments, "limit", k_default_matches);
  const std::size_t max_bytes = max_bytes_of(arguments);
  const std::uint32_t check = symbol_check(*root, query, arguments);
  // The cursor is judged before the service is called, so a refused one costs no search.
  Result<std::size_t> from = page_start(arguments, "find_symbol", check, "query, kinds or path");
  if (!from) return tool_error(from.error());
  // A position at or past the last rank that the service gives could only bring an empty page, so
  // it is refused with advice to narrow the query.
  if (*from >= k_largest_ranked) {
    return tool_error("argument `cursor`: the service ranks at most " + number(k_largest_ranked) +
                      " matches. Next: a longer query, or kinds, narrows them.");
  }

  JsonValue payload = JsonValue::object();
  payload.set("path", *root);
  payload.set("name", query);
  payload.set("match", "ranked");
  if (const JsonValue* kinds = arguments.find("kinds")) payload.set("kinds", *kinds);
  // One match beyond the page is enough to know that more follow: with from 20 and a limit of 20,
  // 41 are asked for. Near the end the cap holds, so from 9990 asks for 10000.
  const std::size_t asked = std::min(*from + limit + 1, k_largest_ranked);
  payload.set("limit", static_cast<std::uint64_t>(asked));
  Result<JsonValue> data = answer_data(
      call(session, "code.declarations", std::move(payload), control), "code.declarations", *root);
  if (!data) return tool_error(data.error());

  // `declaration` points into `data`, so `data` must stay alive and unchanged until the page is
  // written.
  struct Found {
    std::string path;
    const JsonValue* declaration;
  };
  std::vector<Found> found;
  Result<const JsonValue::Array*> files = entries_of(*data, "files", "code.declarations");
  if (!files) return tool_error(files.error());
  for (const JsonValue& file : **files) {
    const std::string path = join_map_path(*root, text_of(file, "path"));
    Result<const JsonValue::Array*> declared =
        entries_of(file, "declarations", "code.declarations");
    if (!declared) return tool_error(declared.error());
    // Files and declarations are flattened in the order of the answer, and a cursor counts in this
    // flat list. Sorting it here in another way would make the pages overlap or leave gaps.
    for (const JsonValue& declaration : **declared) found.push_back({path, &declaration});
  }
  ListResult list;
  add_skipped(*data, *root, list);
  const bool is_exact = !flag_of(*data, "truncated");
  // No match at all is a tool error and not an empty list, so that the text can lead the agent to
  // names that exist. The extra searches for near names are made only in this case.
  if (found.empty()) {
    std::string text = "No declaration in " + *root + " matches " + quoted(query) +
                       (arguments.find("kinds") ? " of the kinds asked for" : "") +
                       " (exactly, in another letter case, as a prefix, as camelCase initials or "
                       "as a part of its name).";
    const std::vector<std::string> nearest =
        nearest_declared(session, *root, query, arguments, control);
    if (!nearest.empty()) {
      text += " Did you mean: ";
      for (std::size_t i = 0; i < nearest.size(); ++i) text += (i > 0 ? ", " : "") + nearest[i];
      text += "? Next: call find_symbol with one of these.";
    }
    if (!list.skipped_text.empty()) text += "\n" + list.skipped_text;
    return tool_error(std::move(text));
  }

  const bool wants_body = flag_argument(arguments, "include_body");
  const AnswerBudget budget(max_bytes);
  // Counts the matches in this answer, those before the page included. As only one beyond the page
  // is asked for, a cut answer for a first page of 20 says `more than 21`.
  const std::size_t total = found.size();
  std::string text = "find_symbol " + quoted(query) + " in " + *root + ": " +
                     (is_exact ? "" : "more than ") + number(total) +
                     (total == 1 && is_exact ? " match" : " matches") + ", best first.\n" +
                     list.skipped_text;
  // The root and the query are written into structuredContent after the loop, so their lengths are
  // set aside here, along with room for the footer and the cursor.
  const std::size_t reserve = 400 + root->size() + query.size();
  PieceSize used{text.size() + reserve, list.members.size() + reserve + query.size()};
  std::string matches_json = "[";
  std::size_t shown = 0;
  for (std::size_t i = *from; i < found.size() && shown < limit; ++i) {
    const JsonValue& declaration = *found[i].declaration;
    const std::string& path = found[i].path;
    const std::uint64_t line = whole_of(declaration, "line");
    const std::uint64_t end_line = whole_of(declaration, "end_line");
    // `signature` is only a view, and `cut` is handed over as storage for a shortened one; it has
    // to live until the entry has been written.
    std::string cut;
    const std::string_view signature = cut_signature(text_of(declaration, "signature"), cut);
    std::string entry_text =
        path + ":" + line_range(line, end_line) + "  " + text_of(declaration, "kind") + " " +
        text_of(declaration, "qualified_name") + "  (" + text_of(declaration, "match") + ")\n    " +
        std::string(signature) + "\n";
    ObjectWriter entry;
    entry.whole("column", whole_of(declaration, "column"));
    entry.whole("end_line", end_line);
    entry.text("kind", text_of(declaration, "kind"));
    entry.whole("line", line);
    entry.text("match", text_of(declaration, "match"));
    entry.text("name", text_of(declaration, "name"));
    entry.text("path", path);
    entry.text("qualified_name", text_of(declaration, "qualified_name"));
    entry.text("signature", signature);
    // The entry without its body is measured first, so that no body is read from the service for a
    // match whose first lines already do not fit.
    const PieceSize head{entry_text.size(), entry.size() + 1};
    if (shown > 0 && !budget.fits(used + head)) break;
    if (wants_body) {
      // What remains after the earlier entries and this head, less 100 bytes. With a maximum of
      // 20000, 5000 used and a head of 300, 14600 are left for the body. The comparison comes
      // first because the sizes are unsigned and a negative rest would wrap around.
      const PieceSize room{budget.max_text > used.text + head.text + 100
                               ? budget.max_text - used.text - head.text - 100
                               : 0,
                           budget.max_structured > used.structured + head.structured + 100
                               ? budget.max_structured - used.structured - head.structured - 100
                               : 0};
      // A declaration starts at its first modifier or annotation, which may stand lines
      // above its name.
      const std::uint64_t start_line = std::min(whole_of(declaration, "start_line"), line);
      // A missing start_line reads as 0 and gives way to the line of the name.
      Result<Body> body =
          body_of(session, path, start_line > 0 ? start_line : line, end_line, room, control);
      if (!body) return tool_error(body.error());
      std::string joined;
      // The text shows each line with its number, while the JSON body holds the lines as they are,
      // each ended by a line feed.
      for (std::size_t b = 0; b < body->lines.size(); ++b) {
        entry_text += numbered(body->start_line + b, body->lines[b]);
        joined += body->lines[b] + "\n";
      }
      if (body->is_cut) {
        entry_text += "    (body cut at max_bytes: read_code of " + path + " from line " +
                      number(body->start_line + body->lines.size()) + " to " + number(end_line) +
                      " gives the rest)\n";
      }
      entry.text("body", joined);
      entry.whole("body_start_line", body->start_line);
      entry.flag("body_cut", body->is_cut);
    }
    std::string entry_json = entry.json();
    const PieceSize size{entry_text.size(), entry_json.size() + 1};
    // The second test counts the body too. An entry that no longer fits is dropped whole and opens
    // the next page, where it has the full budget; the first one of a page stays in any case.
    if (shown > 0 && !budget.fits(used + size)) break;
    used += size;
    text += entry_text;
    if (shown > 0) matches_json.push_back(',');
    matches_json += entry_json;
    ++shown;
  }
  matches_json.push_back(']');
  const std::size_t next = *from + shown;
  // `next` can exceed the total when the list has become shorter since the cursor was made; the
  // unsigned difference must not be taken then.
  const std::size_t left = total > next ? total - next : 0;
  std::string cursor;
  // No cursor is given out at the ranking limit, since the next call would refuse it.
  if (left > 0 && next < k_largest_ranked) {
    cursor = relative_cursor("find_symbol", check, next);
    text += "(Matches " + number(*from + 1) + " to " + number(next) + " of " + number(total) +
            (is_exact ? "" : " and more") + ". Next matches: the same call with cursor " + cursor +
            ")\n";
  }
  list.members.raw("cursor", cursor.empty() ? std::string("null") : quoted(cursor));
  list.members.whole("left_out", left);
  list.members.raw("matches", std::move(matches_json));
  list.members.text("query", query);
  list.members.text("root", *root);
  list.members.whole("total", total);
  list.members.flag("total_exact", is_exact);
  list.members.flag("truncated", left > 0);
  return ToolOutcome{std::move(text), list.members.json(), false};
}

// ---- find_references ----

JsonValue references_arguments() {
  // The kinds listed here are also the values of `kind` in references_output; a new one has to be
  // added in both places.
  return closed_object(
      {{"name", identifier("One identifier as written (a simple name: no dots).")},
       {"path", searched_path()},
       {"kinds", kinds_property({"declaration", "call", "new", "method_reference", "supertype",
                                 "annotation", "import", "type", "other"},
                                "Only occurrences of these kinds (default every kind).")},
       {"limit", entries_limit(k_default_entries)},
       {"cursor", cursor_property()},
       {"max_bytes", max_bytes_property()}},
      {"name"});
}

JsonValue references_output() {
  return list_output(
      "references",
      site_entry({{"kind", one_of_texts({"declaration", "call", "new", "method_reference",
                                         "supertype", "annotation", "import", "type", "other"})},
                  {"enclosing", typed("string",
                                      "Qualified name of the innermost declaration "
                                      "it is in; empty outside every one.")}}),
      {{"name", typed("string")}}, {"name"});
}

// Fetches the sites of one name, lets site_list build the entries from the cursor on, adds its own
// header and members, and leaves the page to render_list.
ToolOutcome references_tool(ToolSession& session, const JsonValue& arguments,
                            CallControl& control) {
  const std::string name = *text_argument(arguments, "name");
  Result<std::string> root = searched_root(session, arguments, "find_references");
  if (!root) return tool_error(root.error());
  const std::size_t limit = whole_argument(arguments, "limit", k_default_entries);
  const std::uint32_t check = text_check(*root + '\n' + name + '\n' + kinds_words(arguments));
  Result<std::size_t> from = page_start(arguments, "find_references", check, "name, kinds or path");
  if (!from) return tool_error(from.error());
  JsonValue payload = JsonValue::object();
  payload.set("path", *root);
  payload.set("name", name);
  if (const JsonValue* kinds = arguments.find("kinds")) payload.set("kinds", *kinds);
  // The answer starts from the first reference on every page, so the entries already shown are
  // asked for again: page three with a limit of 50 asks for 100 + 50 + 1000 = 1150.
  payload.set("limit", static_cast<std::uint64_t>(*from + limit + k_lookahead));
  Result<ServiceAnswer> answer = call(session, "code.references", std::move(payload), control);
  // A bad request is caught before answer_data, because the useful advice here is about the form
  // of the name. The result must be tested first: without an answer there is no error code to
  // read.
  if (answer && !answer->is_ok() && answer->error_code() == "COMMON_BAD_REQUEST") {
    return tool_error(explain_service_error(*answer) +
                      ". Next: give one identifier, the simple name (the part after the last . "
                      "or #): references are found by name, without types.");
  }
  Result<JsonValue> data = answer_data(answer, "code.references", *root);
  if (!data) return tool_error(data.error());
  Result<ListResult> listed = site_list(*data, *root, "find_references", "references",
                                       "code.references", "kind", *from);
  if (!listed) return tool_error(listed.error());
  ListResult& list = *listed;
  // Adds the entries before the page, which site_list did not build, so that the header names the
  // same total as the footer.
  const std::size_t total = list.from + list.entries.size();
  list.header = "References to " + quoted(name) + " in " + *root +
                " (in code, never comments or "
                "literals; found by name, without types): " +
                (list.is_exact ? "" : "more than ") + number(total) + ".\n";
  list.empty = "No occurrence of it in code there.\n";
  list.members.text("name", name);
  list.members.text("root", *root);
  return render_list(list, limit, check, max_bytes_of(arguments));
}

// ---- call_hierarchy ----

JsonValue calls_arguments() {
  // Both `name` and `direction` are required, and calls_tool dereferences both without a test.
  // `direction` has no default, as the two values ask opposite questions.
  return closed_object(
      {{"name", identifier("A method's simple name, or the end of its qualified name "
                           "(Pricing.listPrice, Pricing#listPrice()).")},
       {"direction",
        one_of_texts({"callers", "callees"},
                     "callers: every call of a method of that name (and every new of a class of "
                     "that name); callees: the calls and news in the bodies of the methods the "
                     "name gives.")},
       {"path", searched_path()},
       {"limit", entries_limit(k_default_entries)},
       {"cursor", cursor_property()},
       {"max_bytes", max_bytes_property()}},
      {"name", "direction"});
}

// The place and text of a site are shared with the other lists, but caller and callee take the
// place of `enclosing`.
JsonValue calls_output() {
  return list_output(
      "calls",
      site_entry({{"kind", one_of_texts({"call", "new"})},
                  {"caller", typed("string", "Qualified name of the declaration the site is in.")},
                  {"callee", typed("string", "Simple name of the method called or class made.")}}),
      {{"name", typed("string")},
       {"direction", one_of_texts({"callers", "callees"})},
       {"resolution", typed("string", "Always \"name\": calls are found by name, without types.")}},
      {"name", "direction", "resolution"});
}

// Works like references_tool, except that it builds its entries itself: each line tells who calls
// what, which the single label of site_list cannot express.
ToolOutcome calls_tool(ToolSession& session, const JsonValue& arguments, CallControl& control) {
  const std::string name = *text_argument(arguments, "name");
  const std::string direction = *text_argument(arguments, "direction");
  Result<std::string> root = searched_root(session, arguments, "call_hierarchy");
  if (!root) return tool_error(root.error());
  const std::size_t limit = whole_argument(arguments, "limit", k_default_entries);
  // The direction is part of the checksum, since callers and callees of one name are different
  // lists and an index into one says nothing about the other.
  const std::uint32_t check = text_check(*root + '\n' + name + '\n' + direction);
  Result<std::size_t> from =
      page_start(arguments, "call_hierarchy", check, "name, direction or path");
  if (!from) return tool_error(from.error());
  // No limit is sent and the answer is taken as the whole list. `is_exact` therefore keeps its
  // default of true, and the total is reported as exact.
  JsonValue payload = JsonValue::object();
  payload.set("path", *root);
  payload.set("name", name);
  payload.set("direction", direction);
  Result<JsonValue> data =
      answer_data(call(session, "code.calls", std::move(payload), control), "code.calls", *root);
  if (!data) return tool_error(data.error());
  ListResult list;
  list.tool = "call_hierarchy";
  list.list_key = "calls";
  add_skipped(*data, *root, list);
  Result<const JsonValue::Array*> listed = entries_of(*data, "calls", "code.calls");
  if (!listed) return tool_error(listed.error());
  const JsonValue::Array& found = **listed;
  // Keeps an old cursor within a list that has become shorter; the page is then empty and the
  // total is that of the new list.
  list.from = std::min(*from, found.size());
  const bool callers = direction == "callers";
  for (std::size_t i = list.from; i < found.size(); ++i) {
    const JsonValue& site = found[i];
    const std::string path = join_map_path(*root, text_of(site, "path"));
    const bool is_new = text_of(site, "kind") == "new";
    Entry entry;
    // Reads as a sentence, for instance `p.A#run() calls close` or `p.A#run() creates Worker`; a
    // site without a caller is said to be outside every declaration.
    entry.text = position_text(path, whole_of(site, "line"), whole_of(site, "column")) + "  " +
                 (text_of(site, "caller").empty() ? std::string("(outside every declaration)")
                                                  : text_of(site, "caller")) +
                 (is_new ? " creates " : " calls ") + text_of(site, "callee") + "\n" +
                 text_block(text_of(site, "text"));
    ObjectWriter json;
    json.text("callee", text_of(site, "callee"));
    json.text("caller", text_of(site, "caller"));
    json.whole("column", whole_of(site, "column"));
    json.text("kind", text_of(site, "kind"));
    json.whole("line", whole_of(site, "line"));
    json.text("path", path);
    json.text("text", text_of(site, "text"));
    entry.json = json.json();
    list.entries.push_back(std::move(entry));
  }
  const std::size_t total = found.size();
  list.header = callers ? "Callers of " + quoted(name) + " in " + *root + ": " + number(total) +
                              (total == 1 ? " site" : " sites") +
                              ". Found by name, without types: every call of a method named so "
                              "(and every new of a class named so), whichever class declares "
                              "it.\n"
                        : "Calls made by " + quoted(name) + " in " + *root + ": " + number(total) +
                              (total == 1 ? " site" : " sites") +
                              " in the bodies of the methods of that name. Found by name, "
                              "without types: a callee is the name called, not one method.\n";
  // The answer does not tell a method without calls from a name that no method has, so the text
  // for callees names both possibilities.
  list.empty = callers ? "Nothing there calls a method of that name.\n"
                       : "No method of that name there makes a call (or none has that name).\n";
  list.members.text("direction", direction);
  list.members.text("name", name);
  list.members.text("resolution", text_of(*data, "resolution"));
  list.members.text("root", *root);
  return render_list(list, limit, check, max_bytes_of(arguments));
}

// ---- find_subtypes ----

JsonValue subtypes_arguments() {
  // A qualified name is accepted, but only its last part is looked up, so types of the same simple
  // name in other packages count as well.
  return closed_object(
      {{"name", identifier("The type's simple name (a qualified one is taken by its last name).")},
       {"path", searched_path()},
       {"limit", entries_limit(k_default_entries)},
       {"cursor", cursor_property()},
       {"max_bytes", max_bytes_property()}},
      {"name"});
}

// The entries are declarations and not sites, so they have no column or source line, and the
// schema is written out instead of taken from site_entry.
JsonValue subtypes_output() {
  JsonValue entry = open_object(
      {{"path", typed("string")},
       {"line", typed("integer")},
       {"end_line", typed("integer")},
       {"kind", one_of_texts({"class", "interface", "enum", "record", "annotation"})},
       {"name", typed("string")},
       {"qualified_name", typed("string")},
       {"signature", typed("string")},
       {"supertypes", array_of(typed("string"))}},
      {"path", "line", "end_line", "kind", "name", "qualified_name", "signature", "supertypes"});
  return list_output("subtypes", std::move(entry), {{"name", typed("string")}}, {"name"});
}

namespace {

// The part after the last dot: java.util.List gives List, and a name without a dot is returned as
// it is. The result is a view into `name` and must not outlive it.
std::string_view last_name(std::string_view name) {
  const std::size_t dot = name.find_last_of('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// Compares last names on the declared side too, so a type that extends java.util.List and one that
// extends List both match the simple name List. Letter case counts.
bool names_supertype(const JsonValue& declaration, std::string_view simple) {
  for (const JsonValue& supertype : array_of_member(declaration, "supertypes")) {
    if (supertype.if_string() != nullptr && last_name(*supertype.if_string()) == simple)
      return true;
  }
  return false;
}

}  // namespace

// Works in two stages, because a reference tells only where the name stands: code.references finds
// the places after extends, implements or permits, and code.declarations then gives the types of
// those files. Each place is matched to its type, and duplicates fall away.
ToolOutcome subtypes_tool(ToolSession& session, const JsonValue& arguments, CallControl& control) {
  const std::string name = *text_argument(arguments, "name");
  const std::string simple(last_name(name));
  Result<std::string> root = searched_root(session, arguments, "find_subtypes");
  if (!root) return tool_error(root.error());
  const std::size_t limit = whole_argument(arguments, "limit", k_default_entries);
  // Uses the name as given and not the simple one, so a cursor obtained with java.util.List must
  // be passed with that same spelling, although List finds the same types.
  const std::uint32_t check = text_check(*root + '\n' + name);
  Result<std::size_t> from = page_start(arguments, "find_subtypes", check, "name or path");
  if (!from) return tool_error(from.error());

  // No limit is set here, since pages are counted in types and not in references: how many types
  // there are is known only after all references have been matched.
  JsonValue payload = JsonValue::object();
  payload.set("path", *root);
  payload.set("name", simple);
  payload.set("kinds", strings({"supertype"}));
  Result<ServiceAnswer> answer = call(session, "code.references", std::move(payload), control);
  if (answer && !answer->is_ok() && answer->error_code() == "COMMON_BAD_REQUEST") {
    return tool_error(explain_service_error(*answer) + ". Next: give the type's simple name.");
  }
  Result<JsonValue> data = answer_data(answer, "code.references", *root);
  if (!data) return tool_error(data.error());
  ListResult list;
  list.tool = "find_subtypes";
  list.list_key = "subtypes";
  add_skipped(*data, *root, list);

  // The files whose types name it, in walk order; then their types, to give each declaration.
  Result<const JsonValue::Array*> listed = entries_of(*data, "references", "code.references");
  if (!listed) return tool_error(listed.error());
  const JsonValue::Array& references = **listed;
  std::vector<std::string> files;
  for (const JsonValue& reference : references) {
    const std::string& path = text_of(reference, "path");
    // Comparing with the last path is enough while the references of one file stand together in
    // the answer, and it keeps the files in the order in which they came.
    if (files.empty() || files.back() != path) files.push_back(path);
  }
  std::map<std::string, std::vector<JsonValue>> types;  // of each file, by its path
  // `only_file` names the file of an answer about that file alone, which the service names "".
  const auto add_types = [&](const JsonValue& types_data, const std::string* only_file) {
    // Only paths that are already keys are filled, so an answer about the whole tree adds nothing
    // for files without a matching reference.
    for (const JsonValue& file : array_of_member(types_data, "files")) {
      const std::string& path = only_file != nullptr ? *only_file : text_of(file, "path");
      auto at = types.find(path);
      if (at == types.end()) continue;
      for (const JsonValue& declaration : array_of_member(file, "declarations"))
        at->second.push_back(declaration);
    }
  };
  // The keys must be there before add_types runs, because it ignores any path that it does not
  // find.
  for (const std::string& file : files) types.emplace(file, std::vector<JsonValue>{});
  JsonValue kinds = JsonValue::array();
  for (const std::string_view kind : k_kinds_of_types) kinds.push_back(kind);
  // Up to 32 files cost one call each; from 33 on a single call covers the tree, and add_types
  // picks out the files that matter.
  if (files.size() <= k_subtype_files_one_by_one) {
    for (const std::string& file : files) {
      JsonValue one = JsonValue::object();
      one.set("path", join_map_path(*root, file));
      one.set("kinds", kinds);
      Result<JsonValue> declared = answer_data(
          call(session, "code.declarations", std::move(one), control), "code.declarations", *root);
      // One failing file fails the whole tool, since a list without its types would look complete.
      if (!declared) return tool_error(declared.error());
      // Passes the path as the references give it, relative to the root, because it is the key in
      // `types`; the absolute path was only for the call.
      add_types(*declared, &file);
    }
  } else {
    JsonValue all = JsonValue::object();
    all.set("path", *root);
    all.set("kinds", kinds);
    Result<JsonValue> declared = answer_data(
        call(session, "code.declarations", std::move(all), control), "code.declarations", *root);
    if (!declared) return tool_error(declared.error());
    add_types(*declared, nullptr);
  }

  // Each reference's type: the one it encloses by name, else the innermost type whose lines hold
  // it. A `permits` clause names subtypes, not supertypes: a type counts only when its own
  // extends or implements names the type.
  std::vector<std::pair<std::string, const JsonValue*>> subtypes;
  // Pairs of file and qualified name, so that a type which names the supertype in several places
  // is listed once.
  std::set<std::pair<std::string, std::string>> seen;
  for (const JsonValue& reference : references) {
    const std::string& path = text_of(reference, "path");
    const std::string& enclosing = text_of(reference, "enclosing");
    const std::uint64_t line = whole_of(reference, "line");
    const JsonValue* chosen = nullptr;
    // Each path is already a key, so this lookup adds nothing. The pointers kept in `subtypes`
    // lead into these vectors, which must not grow from here on.
    for (const JsonValue& declaration : types[path]) {
      // A match by qualified name is certain and ends the search, even when an outer type had been
      // chosen by its lines before.
      if (!enclosing.empty() && text_of(declaration, "qualified_name") == enclosing) {
        chosen = &declaration;
        break;
      }
      if (whole_of(declaration, "line") <= line && line <= whole_of(declaration, "end_line") &&
          (chosen == nullptr || whole_of(declaration, "line") >= whole_of(*chosen, "line"))) {
        chosen = &declaration;
      }
    }
    // Drops references that no type could be found for, and those from a `permits` clause, where
    // the type around the place is the supertype itself.
    if (chosen == nullptr || !names_supertype(*chosen, simple)) continue;
    if (!seen.emplace(path, text_of(*chosen, "qualified_name")).second) continue;
    subtypes.emplace_back(path, chosen);
  }

  // The cursor counts in the list of distinct types, so this can only be settled after the
  // matching is complete.
  list.from = std::min(*from, subtypes.size());
  for (std::size_t i = list.from; i < subtypes.size(); ++i) {
    const JsonValue& declaration = *subtypes[i].second;
    const std::string path = join_map_path(*root, subtypes[i].first);
    const std::uint64_t line = whole_of(declaration, "line");
    const std::uint64_t end_line = whole_of(declaration, "end_line");
    std::string cut;
    const std::string_view signature = cut_signature(text_of(declaration, "signature"), cut);
    Entry entry;
    entry.text = path + ":" + line_range(line, end_line) + "  " + text_of(declaration, "kind") +
                 " " + text_of(declaration, "qualified_name") + "\n    " + std::string(signature) +
                 "\n";
    ObjectWriter json;
    json.whole("end_line", end_line);
    json.text("kind", text_of(declaration, "kind"));
    json.whole("line", line);
    json.text("name", text_of(declaration, "name"));
    json.text("path", path);
    json.text("qualified_name", text_of(declaration, "qualified_name"));
    json.text("signature", signature);
    std::string supertypes = "[";
    for (const JsonValue& supertype : array_of_member(declaration, "supertypes")) {
      // Elements that are not texts are left out, and the comma depends on what has been written
      // and not on the index, so a skipped one leaves no gap.
      if (supertype.if_string() == nullptr) continue;
      if (supertypes.size() > 1) supertypes.push_back(',');
      write_json_string(*supertype.if_string(), supertypes);
    }
    json.raw("supertypes", supertypes + "]");
    entry.json = json.json();
    list.entries.push_back(std::move(entry));
  }
  list.header = "Subtypes of " + quoted(simple) + " in " + *root + ": " + number(subtypes.size()) +
                (subtypes.size() == 1 ? " type" : " types") +
                " whose extends or implements names it (by name, without types; direct "
                "subtypes only; anonymous classes are not included).\n";
  list.empty = "No type there names it after extends or implements.\n";
  // Gives back the simple name that was searched for, which can differ from the argument when that
  // was qualified.
  list.members.text("name", simple);
  list.members.text("root", *root);
  return render_list(list, limit, check, max_bytes_of(arguments));
}

// ---- read_code ----

JsonValue read_arguments() {
  // A file the service reads holds at most 1 GiB, so lines fit in far fewer than 32 bits.
  JsonValue start = typed("integer", "First line wanted (default 1).");
  // Lines count from 1 throughout, which leaves 0 free to mean a missing value in the cursor and
  // in the service's answers.
  start.set("minimum", 1);
  start.set("maximum", std::uint64_t{1} << 32);
  JsonValue end = typed("integer", "Last line wanted (default the last line of the file).");
  end.set("minimum", 1);
  end.set("maximum", std::uint64_t{1} << 32);
  return closed_object({{"path", absolute_path("Absolute path of the file to read.")},
                        {"start_line", std::move(start)},
                        {"end_line", std::move(end)},
                        {"cursor", cursor_property()},
                        {"max_bytes", max_bytes_property()}},
                       {"path"});
}

// Has no root, total or skipped files, as it is about one file. `left_out` counts lines here, and
// `start_column` is above 1 only when a page begins inside a long line.
JsonValue read_output() {
  Properties properties = {
      {"path", typed("string")},
      {"start_line", typed("integer", "The line of the first of lines.")},
      {"start_column", typed("integer", "The byte of start_line that lines[0] begins at.")},
      {"end_line", typed("integer", "The last line given, whole or in part.")},
      {"total_lines", typed("integer")},
      {"lines", array_of(typed("string"))}};
  paging_properties(properties);
  return open_object(std::move(properties),
                     {"path", "start_line", "start_column", "end_line", "total_lines", "lines",
                      "truncated", "left_out", "cursor"});
}

// Reads a range of one file and passes it on in pages. Two limits can end a page: the service's
// own byte count, and the budget here, which also counts line numbers and JSON escapes. Whichever
// comes first decides where the cursor points.
ToolOutcome read_tool(ToolSession& session, const JsonValue& arguments, CallControl& control) {
  const std::string path = *text_argument(arguments, "path");
  const std::size_t max_bytes = max_bytes_of(arguments);
  std::optional<std::uint64_t> end_line;
  if (arguments.find("end_line") != nullptr) end_line = whole_argument(arguments, "end_line", 0);
  std::uint64_t start_line = whole_argument(arguments, "start_line", 1);
  // Compared with the start_line argument, before a cursor can move the start, so the message
  // refers to what the caller wrote.
  if (end_line && *end_line < start_line) {
    return tool_error("argument `end_line` must not be less than start_line (" +
                      number(start_line) + "), not " + number(*end_line) +
                      ". Nothing was sent to the service.");
  }
  std::uint64_t start_column = 1;
  // Must be computed before the cursor replaces start_line. It stands for the arguments, which
  // stay the same on each page; taken from the moved start, it would refuse the cursor on the
  // following call.
  const std::uint32_t check =
      text_check(path + '\n' + number(start_line) + '\n' + (end_line ? number(*end_line) : ""));
  if (const std::string* cursor = text_argument(arguments, "cursor")) {
    Result<JsonValue> state = decode_cursor(*cursor);
    if (!state) return tool_error("argument `cursor`: " + state.error());
    const JsonValue* owner = state->find(k_cursor_tool);
    const JsonValue* made_for = state->find(k_cursor_check);
    // A missing `line` reads as 0, so a list cursor, which has `from` instead, is refused here
    // even apart from its owner.
    if (owner == nullptr || owner->if_string() == nullptr || *owner->if_string() != "read_code" ||
        whole_of(*state, k_cursor_line) == 0) {
      return tool_error(
          "argument `cursor`: this cursor belongs to another tool; read_code takes only cursors "
          "that read_code gave out");
    }
    if (made_for == nullptr || made_for->if_unsigned() == nullptr ||
        *made_for->if_unsigned() != check) {
      return tool_error(
          "argument `cursor`: this cursor was given out for another path, start_line or "
          "end_line; pass it with the arguments it came with");
    }
    // The cursor takes the place of the start_line argument but leaves end_line alone, so the
    // range still ends where the caller asked.
    start_line = whole_of(*state, k_cursor_line);
    start_column = std::max<std::uint64_t>(1, whole_of(*state, k_cursor_column));
  }

  const AnswerBudget budget(max_bytes);
  const std::size_t reserve = 300 + 3 * path.size();
  // Leaves the header, footer and path out of what is asked for: with max_bytes 20000 and a path
  // of 50 bytes, 450 are reserved and 19550 requested. When the reserve is larger than the
  // maximum, 64 bytes are still asked for.
  const std::size_t room = max_bytes > reserve ? max_bytes - reserve : 64;
  Result<ReadPage> page =
      read_lines(session, path, start_line, start_column, end_line, room, control);
  if (!page) return tool_error(page.error());

  // The service counts a line's bytes once; the text numbers each line and the JSON escapes
  // it, so a page may hold fewer lines than it sent.
  std::string text;
  std::string lines_json = "[";
  // Starts at the reserve because the header is written after the loop, when the last line given
  // is known.
  PieceSize used{reserve, reserve};
  std::size_t kept = 0;
  // The service's own stopping place, which holds if all its lines fit. If the budget ends the
  // page earlier, the loop replaces it with an earlier place.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> next = page->next;
  for (std::size_t i = 0; i < page->lines.size(); ++i) {
    const std::uint64_t line = page->start_line + i;
    std::string_view content = page->lines[i];
    // The 3 covers the two quotes and the comma of a JSON array element.
    PieceSize size{numbered(line, content).size(), json_escaped_size(content) + 3};
    bool is_cut_here = false;
    if (!budget.fits(used + size)) {
      if (kept > 0) {
        // A line that does not fit after others is left whole for the next page, which begins at
        // its first byte.
        next = std::make_pair(line, std::uint64_t{1});
        break;
      }
      // The first line alone is too much: as much of it as fits, the rest on the next page.
      std::size_t cut = content.size();
      // Halves the piece until it fits: 8000 bytes become 4000, then 2000. It stops at 1 byte, so
      // each page moves on by something and the cursor cannot stand still.
      while (cut > 1 && !budget.fits(used + size)) {
        cut = std::max<std::size_t>(cut_at_character(content, cut / 2), 1);
        size = {numbered(line, content.substr(0, cut)).size(),
                json_escaped_size(content.substr(0, cut)) + 3};
      }
      content = content.substr(0, cut);
      // Reached only for the first line of the page, the one line that start_column applies to. A
      // piece of 4000 bytes from column 1 gives 4001 as the next column, and the same again gives
      // 8001.
      next = std::make_pair(line, page->start_column + cut);
      is_cut_here = true;
    }
    used += size;
    text += numbered(line, content);
    if (kept > 0) lines_json.push_back(',');
    write_json_string(content, lines_json);
    ++kept;
    // The rest of this line comes first on the next page, so no later line may follow it on this
    // one.
    if (is_cut_here) break;
  }
  lines_json.push_back(']');
  // An empty page ends one line before it starts, so end_line is less than start_line and no line
  // is claimed as given.
  const std::uint64_t last_given = kept == 0 ? page->start_line - 1 : page->start_line + kept - 1;
  // An end beyond the file is brought back to its last line, or the lines left out would be
  // counted too high: 500 in a file of 120 lines becomes 120.
  const std::uint64_t wanted_end =
      end_line ? std::min(*end_line, page->total_lines) : page->total_lines;
  std::string header;
  // An empty page is a normal result and not an error; it tells how long the file is, so the agent
  // can choose another start.
  if (kept == 0) {
    header = path + " has " + number(page->total_lines) +
             (page->total_lines == 1 ? " line" : " lines") + ": none from line " +
             number(start_line) + " on.\n";
  } else {
    header = "Lines " + number(page->start_line) + " to " + number(last_given) + " of " +
             number(page->total_lines) + " of " + path +
             (page->start_column > 1 ? " (the first from byte " + number(page->start_column) + ")"
                                     : "") +
             ":\n";
  }
  std::string cursor;
  std::uint64_t left = 0;
  if (next) {
    // Counts the line where the next page begins, even if part of it has been given: with a wanted
    // end of 120 and next at 81, 40 lines are left. A next line past the wanted end gives 0
    // instead of wrapping around.
    left = wanted_end >= next->first ? wanted_end - next->first + 1 : 0;
    JsonValue state = JsonValue::object();
    state.set(k_cursor_tool, "read_code");
    state.set(k_cursor_check, static_cast<std::uint64_t>(check));
    state.set(k_cursor_line, next->first);
    state.set(k_cursor_column, next->second);
    cursor = encode_cursor(state);
    text += "(Next lines, from line " + number(next->first) +
            (next->second > 1 ? " byte " + number(next->second) : "") +
            ": the same call with cursor " + cursor + ")\n";
  }
  ObjectWriter json;
  json.raw("cursor", cursor.empty() ? std::string("null") : quoted(cursor));
  json.whole("end_line", last_given);
  json.whole("left_out", left);
  json.raw("lines", std::move(lines_json));
  json.text("path", path);
  json.whole("start_column", page->start_column);
  json.whole("start_line", page->start_line);
  json.whole("total_lines", page->total_lines);
  // Follows `next` and not the count, so it agrees with the cursor and the footer.
  json.flag("truncated", next.has_value());
  return ToolOutcome{header + text, json.json(), false};
}

// ---- search_code ----

JsonValue search_arguments() {
  // Taken from identifier() for its length bounds alone; the pattern need not be a name.
  JsonValue pattern = identifier(
      "What to find within one line: a text as it is, byte for byte, or with regex an RE2 "
      "expression (no back-references or look-around).");
  JsonValue regex = typed("boolean", "pattern is an RE2 expression (default false).");
  regex.set("default", false);
  JsonValue case_sensitive =
      typed("boolean", "false: letter case is compared by Unicode's simple case folding.");
  // search_tool treats a missing `case_sensitive` as true, so the default announced here and the
  // test there must stay the same.
  case_sensitive.set("default", true);
  return closed_object(
      {{"pattern", std::move(pattern)},
       {"path", searched_path()},
       {"regex", std::move(regex)},
       {"in", one_of_texts({"code", "comments", "strings", "any"},
                           "Where a match must start: in code, in a comment, in a string or "
                           "character literal, or anywhere (the default).")},
       {"case_sensitive", std::move(case_sensitive)},
       {"limit", entries_limit(k_default_entries)},
       {"cursor", cursor_property()},
       {"max_bytes", max_bytes_property()}},
      {"pattern"});
}

// `in` has three values here and four in the arguments: a match lies in one of the three places,
// and `any` is only a way of asking.
JsonValue search_output() {
  return list_output("matches",
                     site_entry({{"in", one_of_texts({"code", "comments", "strings"})},
                                 {"enclosing", typed("string",
                                                     "Qualified name of the innermost declaration "
                                                     "whose text holds the match.")}}),
                     {{"pattern", typed("string")}}, {"pattern"});
}

// The counterpart of references_tool for text: one call, entries from site_list, the page from
// render_list. More arguments shape the list, so more of them go into the checksum.
ToolOutcome search_tool(ToolSession& session, const JsonValue& arguments, CallControl& control) {
  const std::string pattern = *text_argument(arguments, "pattern");
  Result<std::string> root = searched_root(session, arguments, "search_code");
  if (!root) return tool_error(root.error());
  const std::size_t limit = whole_argument(arguments, "limit", k_default_entries);
  const bool regex = flag_argument(arguments, "regex");
  const std::string* in = text_argument(arguments, "in");
  const JsonValue* case_member = arguments.find("case_sensitive");
  // Only an explicit false switches to ignoring letter case.
  const bool case_sensitive =
      case_member == nullptr || case_member->if_bool() == nullptr || *case_member->if_bool();
  // A missing `in` is written as `any`, so a cursor stays valid whether the caller leaves it out
  // or spells out the default.
  const std::uint32_t check =
      text_check(*root + '\n' + pattern + '\n' + (regex ? "re" : "text") + '\n' +
                 (in ? *in : "any") + '\n' + (case_sensitive ? "case" : "nocase"));
  Result<std::size_t> from =
      page_start(arguments, "search_code", check, "pattern, path, regex, in or case_sensitive");
  if (!from) return tool_error(from.error());
  // Answered here without a call, since no single line can hold a line feed and the search could
  // find nothing.
  if (pattern.find('\n') != std::string::npos) {
    return tool_error(
        "argument `pattern` must not hold a line feed: a match lies within one line. Nothing was "
        "sent to the service.");
  }
  JsonValue payload = JsonValue::object();
  payload.set("path", *root);
  payload.set("pattern", pattern);
  payload.set("regex", regex);
  if (in) payload.set("in", *in);
  payload.set("case_sensitive", case_sensitive);
  // As for references, the sites of the earlier pages are asked for again; the lookahead lets the
  // total say how many follow the page.
  payload.set("limit", static_cast<std::uint64_t>(*from + limit + k_lookahead));
  Result<JsonValue> data =
      answer_data(call(session, "code.search", std::move(payload), control), "code.search", *root);
  if (!data) return tool_error(data.error());
  Result<ListResult> listed =
      site_list(*data, *root, "search_code", "matches", "code.search", "in", *from);
  if (!listed) return tool_error(listed.error());
  ListResult& list = *listed;
  const std::size_t total = list.from + list.entries.size();
  // The place is named only when it narrows the search, so `any` and a missing `in` give the same
  // header.
  list.header = "Lines matching " + quoted(pattern) + (regex ? " (RE2)" : "") +
                (in && *in != "any" ? " in " + *in : std::string()) + " under " + *root + ": " +
                (list.is_exact ? "" : "more than ") + number(total) + ".\n";
  list.empty = "No line there matches.\n";
  list.members.text("pattern", pattern);
  list.members.text("root", *root);
  return render_list(list, limit, check, max_bytes_of(arguments));
}

}  // namespace adapter
