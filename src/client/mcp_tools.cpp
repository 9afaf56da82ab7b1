#include "client/mcp_tools.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/json_reader.hpp"
#include "client/code_tools.hpp"
#include "client/cursor.hpp"
#include "client/map_fetch.hpp"
#include "client/map_view.hpp"
#include "client/project_root.hpp"
#include "client/schema_check.hpp"
#include "client/tool_errors.hpp"
#include "client/tool_support.hpp"

namespace adapter {

using namespace tool_support;

namespace {

// Warm-up lists held for paging, newest last; a few sessions' worth of large trees.
constexpr std::size_t k_kept_warmups = 8;
// Answers of edits and undos held for paging: a few, and at most this many bytes of their lines
// together (the diffs of one answer are at most 8 MiB).
constexpr std::size_t k_kept_answers = 8;
constexpr std::size_t k_kept_answer_bytes = std::size_t{32} << 20;
// A warm-up's first page lists this many paths unless `limit` says otherwise: the count and a
// sample say what an agent needs; the rest is there on request.
constexpr std::size_t k_default_warmup_files = 20;
constexpr std::size_t k_largest_warmup_files = 100000;
// The service takes at most this many edits in one code.edit.
constexpr std::size_t k_largest_edit_count = 4096;
// An ambiguous edit is shown with the lines of its occurrences when it has at most this many:
// the service names the lines of the first 20.
constexpr std::uint64_t k_shown_occurrences = 20;
// Cursor members of the paged lists: the index of the first entry of the next page, and which
// warm-up list or kept answer it pages (its id in the session).
constexpr std::string_view k_cursor_from = "from";
constexpr std::string_view k_warmup_cursor_list = "warmup";
constexpr std::string_view k_answer_cursor_id = "answer";

// ---- Schemas ----

JsonValue no_arguments() { return closed_object({}, {}); }

// Describes the service's own document, since health_tool hands that on whole instead of building
// a new one.
JsonValue health_output() {
  JsonValue method = open_object({{"action", typed("string")},
                                  {"available", typed("boolean")},
                                  {"category", typed("string")},
                                  {"description", typed("string")},
                                  {"requires_warmup", typed("boolean")}},
                                 {"action", "requires_warmup"});
  return open_object({{"methods", array_of(std::move(method))},
                      {"protocol_version", typed("string")},
                      {"service", typed("string")},
                      {"status", typed("string")},
                      {"summary", typed("object")},
                      {"warmed_up", typed("boolean", "Whether the service has had a warm-up.")}},
                     {"methods", "status", "warmed_up"});
}

JsonValue warmup_arguments() {
  JsonValue limit = typed("integer",
                          "Most paths in one page (default 20): the count says how many changed, "
                          "and the cursor gives the rest.");
  limit.set("minimum", 1);
  limit.set("maximum", static_cast<std::uint64_t>(k_largest_warmup_files));
  limit.set("default", static_cast<std::uint64_t>(k_default_warmup_files));
  return closed_object(
      {{"project_root", absolute_path("Absolute path of the project's root directory.")},
       {"limit", std::move(limit)},
       {"cursor", cursor_property()},
       {"max_bytes", max_bytes_property()}},
      {"project_root"});
}

JsonValue warmup_output() {
  Properties properties = {
      {"project_root", typed("string")},
      {"status", typed("string")},
      {"changed_count",
       typed("integer", "Java files changed since the previous warm-up of this root.")},
      {"duration_ms", typed("integer")},
      {"files", array_of(typed("string"))}};
  paging_properties(properties);
  return open_object(std::move(properties),
                     {"project_root", "changed_count", "files", "truncated", "left_out", "cursor"});
}

JsonValue map_arguments() {
  return closed_object(
      {{"path", absolute_path("Absolute path of a directory, or of one .java file.")},
       {"cursor", cursor_property()},
       {"max_bytes", max_bytes_property()},
       {"order", one_of_texts({"path", "size"},
                              "Order of a summary's lines: by path (the default), or biggest "
                              "first at each level.")}},
      {"path"});
}

JsonValue map_output() {
  JsonValue declaration = open_object(
      {{"kind", one_of_texts({"class", "interface", "enum", "record", "annotation", "method",
                              "constructor", "field", "enum_constant"})},
       {"line", typed("integer", "Of the name.")},
       {"end_line", typed("integer", "Of the closing } or ;.")},
       {"name", typed("string")},
       {"signature", typed("string",
                           "From the first modifier to the body, on one line, comments left "
                           "out; cut after 200 bytes with …")}},
      {"kind", "line", "end_line", "name", "signature"});
  JsonValue file = open_object({{"path", typed("string")},
                                {"from_declaration", typed("integer")},
                                {"declarations", array_of(std::move(declaration))}},
                               {"path", "declarations"});
  JsonValue row = open_object({{"path", typed("string")},
                               {"files", typed("integer")},
                               {"types", typed("integer")},
                               {"methods", typed("integer", "Constructors included.")},
                               {"fields", typed("integer", "Enum constants included.")},
                               {"next", one_of_texts({"outline", "summary", "page"})},
                               {"cursor", typed("string")},
                               {"first", typed("string")},
                               {"last", typed("string")}},
                              {"path", "files", "types", "methods", "fields", "next"});
  JsonValue unmapped =
      open_object({{"path", typed("string")}, {"reason", typed("string")}}, {"path", "reason"});
  Properties properties = {{"view", one_of_texts({"outline", "summary"})},
                           {"path", typed("string")},
                           {"file_count", typed("integer")},
                           {"types", typed("integer")},
                           {"methods", typed("integer")},
                           {"fields", typed("integer")},
                           {"files", array_of(std::move(file))},
                           {"rows", array_of(std::move(row))},
                           {"unmapped", array_of(std::move(unmapped))}};
  paging_properties(properties);
  return open_object(std::move(properties),
                     {"view", "path", "file_count", "types", "methods", "fields", "unmapped",
                      "truncated", "left_out", "cursor"});
}

JsonValue edit_arguments() {
  JsonValue search = typed("string",
                           "The text to replace, as it is in the file (white space and line ends "
                           "included, unless match is tolerant); not empty.");
  search.set("minLength", 1);
  JsonValue count = typed("integer");
  count.set("minimum", 1);
  JsonValue all = JsonValue::object();
  all.set("const", "all");
  JsonValue occurrences = JsonValue::object();
  occurrences.set("description",
                  "How many times the search text must occur (default 1), or \"all\" for every "
                  "one there is; another count refuses the edit and writes nothing.");
  JsonValue& options = occurrences.set("anyOf", JsonValue::array());
  options.push_back(std::move(count));
  options.push_back(std::move(all));
  JsonValue edit = closed_object(
      {{"file", absolute_path("Absolute path of the file to change.")},
       {"search", std::move(search)},
       {"replace", typed("string", "The text to put in its place; empty deletes it.")},
       {"occurrences", std::move(occurrences)}},
      {"file", "search", "replace"});
  JsonValue edits = array_of(std::move(edit));
  edits.set("description",
            "The edits, applied in order; several may name one file, each then applies to what "
            "the ones before it left.");
  edits.set("minItems", 1);
  edits.set("maxItems", static_cast<std::uint64_t>(k_largest_edit_count));
  JsonValue dry_run = typed("boolean", "Check the edits and show their diffs; write nothing.");
  dry_run.set("default", false);
  JsonValue match = one_of_texts(
      {"exact", "tolerant"},
      "exact (the default): the search text byte for byte. tolerant: when it is not found so, "
      "it may still match once with other line ends, trailing white space or indentation; the "
      "replacement then takes the file's line ends and indentation.");
  return closed_object({{"edits", std::move(edits)},
                        {"dry_run", std::move(dry_run)},
                        {"match", std::move(match)},
                        {"cursor", cursor_property()},
                        {"max_bytes", max_bytes_property()}},
                       {"edits"});
}

JsonValue edit_output() {
  JsonValue applied = open_object(
      {{"edit", typed("integer", "The edit's index in edits.")},
       {"match", one_of_texts({"exact", "line_endings", "trailing_whitespace", "indentation"})},
       {"replacements", typed("integer")}},
      {"edit", "match", "replacements"});
  JsonValue range = open_object({{"start", typed("integer", "First line, in the new text.")},
                                 {"lines", typed("integer", "0 for a removal before start.")}},
                                {"start", "lines"});
  JsonValue file = open_object(
      {{"file", typed("string")},
       {"backup_file",
        typed("string", "Holds the file's previous content (on a dry run: would hold).")},
       {"replacements", typed("integer")},
       {"edits", array_of(std::move(applied))},
       {"edits_left_out", typed("integer")},
       {"changed_lines", array_of(std::move(range))},
       {"changed_lines_left_out", typed("integer")},
       {"has_diff", typed("boolean", "False when the answer's diffs passed 8 MiB.")}},
      {"file", "backup_file", "replacements", "edits", "changed_lines", "has_diff"});
  JsonValue diff = open_object(
      {{"file", typed("string")},
       {"diff", typed("string",
                      "Lines of the file's unified diff (diff -u, 3 lines of context) on this "
                      "page; GNU patch applies the whole diff to the file.")},
       {"complete", typed("boolean", "Whether this is the file's whole diff.")}},
      {"file", "diff", "complete"});
  JsonValue transaction = nullable_text();
  transaction.set("description", "The id that undo_edit takes; null on a dry run.");
  Properties properties = {{"dry_run", typed("boolean")},
                           {"transaction", std::move(transaction)},
                           {"files", array_of(std::move(file))},
                           {"diffs", array_of(std::move(diff))}};
  paging_properties(properties);
  return open_object(std::move(properties), {"dry_run", "transaction", "files", "diffs",
                                             "truncated", "left_out", "cursor"});
}

JsonValue undo_arguments() {
  JsonValue transaction = typed("string", "The transaction id that edit_files answered.");
  transaction.set("minLength", 1);
  return closed_object({{"transaction", std::move(transaction)},
                        {"cursor", cursor_property()},
                        {"max_bytes", max_bytes_property()}},
                       {"transaction"});
}

JsonValue undo_output() {
  JsonValue file = open_object({{"file", typed("string")},
                                {"backup_file", typed("string", "Holds what the undo replaced.")}},
                               {"file", "backup_file"});
  Properties properties = {{"transaction", typed("string")}, {"files", array_of(std::move(file))}};
  paging_properties(properties);
  return open_object(std::move(properties),
                     {"transaction", "files", "truncated", "left_out", "cursor"});
}

// ---- system_health ----

ToolOutcome health_tool(ToolSession& session, const JsonValue&, CallControl& control) {
  Result<ServiceAnswer> answer = call(session, "system.health", JsonValue::object(), control);
  if (!answer) return call_failed(answer);
  if (!answer->is_ok()) return tool_error(explain_service_error(*answer));
  Result<JsonValue> data = decode_json(answer->data());
  if (!data || !data->is_object()) return tool_error("unexpected system.health answer");
  const JsonValue* warmed = data->find("warmed_up");
  const bool is_warm = warmed != nullptr && warmed->if_bool() != nullptr && *warmed->if_bool();
  std::string text = "vexa_adapter at " + session.settings().address + " is up.";
  if (const JsonValue* service = data->find("service");
      service != nullptr && service->if_string()) {
    text += " Service " + *service->if_string();
  }
  if (const JsonValue* version = data->find("protocol_version");
      version != nullptr && version->if_string()) {
    text += ", protocol " + *version->if_string() + ".";
  }
  text += is_warm ? " It has had a warm-up." : " It has had no warm-up yet.";
  const std::optional<std::string> root = session.last_root();
  text += root ? " This session's default path is " + *root + "."
               : " This session has no default path yet: system_warmup of the project root sets "
                 "it, or give each tool its path.";
  std::string others;
  for (const McpTool& tool : mcp_tools()) {
    if (tool.name == "system_health") continue;
    others += (others.empty() ? "" : ", ") + std::string(tool.name);
  }
  text += " Tools of this bridge: " + others + ".\n";
  return ToolOutcome{std::move(text), to_compact_json(*data), false};
}

// ---- system_warmup ----

struct WarmupData {
  // Kept in the service's order, because the offset in a warm-up cursor is an index into this
  // list.
  std::vector<std::string> files;
  std::uint64_t duration_ms = 0;
};

// The warm-up document's list without a tree of it: a large tree lists many thousand paths.
Result<WarmupData> read_warmup_data(std::string_view data) {
  JsonReader reader(data);
  WarmupData read;
  const auto bad = [&] { return fail("unexpected system.warmup answer: " + reader.take_error()); };
  // The test for the end has to come first, so that peek is reached only when there is a character
  // to look at.
  if (reader.at_end() || reader.peek() != '{' || !reader.enter_level()) return bad();
  bool first = true;
  for (;;) {
    std::string_view key_view;
    const JsonReader::Step step = reader.next_member(first, key_view);
    if (step == JsonReader::Step::failed) return bad();
    if (step == JsonReader::Step::end) break;
    // Copied because the view comes from the reader, which moves on to the value before the last
    // comparison with the key is done.
    const std::string key(key_view);
    // If changed_files holds something other than an array, it is skipped like an unknown member
    // and the list stays as it was, which is empty if no array came before.
    if (key == "changed_files" && !reader.at_end() && reader.peek() == '[') {
      if (!reader.enter_level()) return bad();
      // Should the key occur twice, the later array replaces the earlier one; without this the
      // paths of both would be added up.
      read.files.clear();
      bool first_file = true;
      for (;;) {
        const JsonReader::Step element = reader.next_element(first_file);
        if (element == JsonReader::Step::failed) return bad();
        if (element == JsonReader::Step::end) break;
        std::string path;
        if (!reader.read_string_value(path)) return bad();
        read.files.push_back(std::move(path));
      }
      reader.leave_level();
    } else if (key == "duration_ms") {
      JsonValue duration;
      if (!reader.read_value(duration)) return bad();
      // A duration that isn't an unsigned integer is tolerated and leaves the value at 0, since it
      // only informs the reader.
      if (const std::uint64_t* ms = duration.if_unsigned()) read.duration_ms = *ms;
    } else if (!reader.skip_value()) {
      return bad();
    }
  }
  reader.leave_level();
  return read;
}

JsonValue warmup_cursor_state(std::uint64_t id, std::size_t offset, std::string_view root) {
  JsonValue state = JsonValue::object();
  state.set(k_cursor_tool, "system_warmup");
  state.set(k_warmup_cursor_list, id);
  state.set(k_cursor_from, static_cast<std::uint64_t>(offset));
  state.set(k_cursor_check, static_cast<std::uint64_t>(text_check(root)));
  return state;
}

ToolOutcome warmup_page(const ToolSession::WarmupList& list, std::size_t offset, std::size_t limit,
                        std::size_t max_bytes, std::uint64_t id, bool* truncated = nullptr) {
  const AnswerBudget budget(max_bytes);
  const std::size_t total = list.files.size();
  std::string text =
      "Warm-up of " + list.root + " done: " + number(total) +
      (total == 1 ? " Java file" : " Java files") +
      " changed since the previous warm-up of this root (on the first one, every "
      "Java file, .java in any letter case). It is now the default path of the search tools.\n";
  std::string files_json = "[";
  // Room for the members around the list and for the footer with its cursor.
  const std::size_t reserve = 300 + list.root.size();
  PieceSize used{text.size() + reserve, 2 * reserve};
  std::size_t at = std::min(offset, total);
  for (; at < total && at - std::min(offset, total) < limit; ++at) {
    const std::string& path = list.files[at];
    const PieceSize size{path.size() + 1, json_escaped_size(path) + 3};
    if (at > offset && !budget.fits(used + size)) break;
    used += size;
    text.append(path).push_back('\n');
    if (at > offset) files_json.push_back(',');
    write_json_string(path, files_json);
  }
  files_json.push_back(']');
  const std::size_t left = total - at;
  if (truncated != nullptr) *truncated = left > 0;
  std::string cursor;
  if (left > 0) {
    cursor = encode_cursor(warmup_cursor_state(id, at, list.root));
    text += "(Files " + number(std::min(offset, total) + 1) + " to " + number(at) + " of " +
            number(total) + ". Next files: the same call with cursor " + cursor +
            "; limit sets how many come at a time.)\n";
  }
  std::string json = R"({"changed_count":)" + number(total);
  json += R"(,"cursor":)" + (cursor.empty() ? std::string("null") : quoted(cursor));
  json += R"(,"duration_ms":)" + number(list.duration_ms);
  json += R"(,"files":)" + files_json;
  json += R"(,"left_out":)" + number(left);
  json += R"(,"project_root":)" + quoted(list.root);
  json += R"(,"status":"ready","truncated":)" + std::string(left > 0 ? "true" : "false") + "}";
  return ToolOutcome{std::move(text), std::move(json), false};
}

ToolOutcome warmup_tool(ToolSession& session, const JsonValue& arguments, CallControl& control) {
  const std::string root = *text_argument(arguments, "project_root");
  const std::size_t max_bytes = max_bytes_of(arguments);
  const std::size_t limit = whole_argument(arguments, "limit", k_default_warmup_files);
  if (const std::string* cursor = text_argument(arguments, "cursor")) {
    Result<JsonValue> state = decode_cursor(*cursor);
    if (!state) return tool_error("argument `cursor`: " + state.error());
    const JsonValue* tool = state->find(k_cursor_tool);
    const JsonValue* id = state->find(k_warmup_cursor_list);
    const JsonValue* offset = state->find(k_cursor_from);
    const JsonValue* check = state->find(k_cursor_check);
    if (tool == nullptr || tool->if_string() == nullptr || *tool->if_string() != "system_warmup" ||
        id == nullptr || id->if_unsigned() == nullptr || offset == nullptr ||
        offset->if_unsigned() == nullptr) {
      return tool_error(
          "argument `cursor`: this cursor belongs to another tool; system_warmup "
          "takes only cursors that system_warmup gave out");
    }
    if (check == nullptr || check->if_unsigned() == nullptr ||
        *check->if_unsigned() != text_check(root)) {
      return tool_error(
          "argument `cursor`: this cursor was given out for another project_root; "
          "pass it with the project_root it came with");
    }
    std::optional<ToolSession::WarmupList> list = session.warmup(*id->if_unsigned());
    if (!list) {
      return tool_error(
          "argument `cursor`: the list of that warm-up is no longer held (this "
          "bridge keeps the last " +
          number(k_kept_warmups) +
          "). A new system_warmup of the same root lists only what changed since.");
    }
    return warmup_page(*list, static_cast<std::size_t>(*offset->if_unsigned()), limit, max_bytes,
                       list->id);
  }
  // A root that is not there would be warmed up as an empty project, and become the default
  // path of the search tools: the service answers an empty list for it.
  const std::string kept_root = session.last_root().value_or("");
  const std::string unchanged =
      kept_root.empty() ? std::string("this session still has no default path for the search tools")
                        : "the search tools' default path stays " + kept_root;
  switch (root_kind(root)) {
    case RootKind::missing:
      return tool_error("no such directory: " + root + ". Nothing was sent to the service, and " +
                        unchanged +
                        ". Next: give project_root as the absolute path of the project's "
                        "directory.");
    case RootKind::not_directory:
      return tool_error("not a directory: " + root + ". Nothing was sent to the service, and " +
                        unchanged +
                        ". Next: give project_root as the directory that holds the project, not "
                        "a file in it.");
    case RootKind::directory:
    case RootKind::unknown:
      break;
  }
  JsonValue payload = JsonValue::object();
  payload.set("project_root", root);
  Result<ServiceAnswer> answer = call(session, "system.warmup", std::move(payload), control);
  if (!answer) return call_failed(answer);
  if (!answer->is_ok()) return tool_error(explain_service_error(*answer, root));
  Result<WarmupData> data = read_warmup_data(answer->data());
  if (!data) return tool_error(data.error());
  // An empty list is a project that did not change since its last warm-up, or no project.
  if (data->files.empty() && has_java_file_below(root) == false) {
    return tool_error("no Java files below " + root +
                      ": neither it nor any directory below it holds a file named *.java (in "
                      "any letter case). The service took the warm-up, but " +
                      unchanged +
                      ". Next: give project_root as the directory that holds the project's Java "
                      "sources.");
  }
  session.set_last_root(root);
  ToolSession::WarmupList list{0, root, std::move(data->files), data->duration_ms};
  bool truncated = false;
  ToolOutcome first = warmup_page(list, 0, limit, max_bytes, 0, &truncated);
  if (!truncated) return first;
  // Later pages come from this list: asking the service again would report only what changed.
  const std::uint64_t id = session.keep_warmup(std::move(list));
  std::optional<ToolSession::WarmupList> kept = session.warmup(id);
  return warmup_page(*kept, 0, limit, max_bytes, id);
}

// ---- repo_map ----

RowOrder order_of(const JsonValue& arguments) {
  const std::string* order = text_argument(arguments, "order");
  // Both an absent order and the value path give by_path, which matches the default stated in the
  // schema.
  return order != nullptr && *order == "size" ? RowOrder::by_size : RowOrder::by_path;
}

// The cursor is decoded before the map is fetched, so a bad one costs no request. It gives only a
// position: each page fetches the map anew and renders from there, and nothing is kept in the
// session between pages. An empty start means the first page.
ToolOutcome map_tool(ToolSession& session, const JsonValue& arguments, CallControl& control) {
  const std::string path = *text_argument(arguments, "path");
  const RowOrder order = order_of(arguments);
  std::optional<MapPosition> start;
  if (const std::string* cursor = text_argument(arguments, "cursor")) {
    Result<MapPosition> position = decode_map_cursor(*cursor, path, order);
    if (!position) return tool_error("argument `cursor`: " + position.error());
    start = std::move(*position);
  }
  Result<RepoMap> map = fetch_repo_map(session.settings(), path, control);
  if (!map) return tool_error(map.error());
  Result<MapPage> page = render_map_page(*map, path, start, max_bytes_of(arguments), order);
  if (!page) return tool_error(page.error());
  return ToolOutcome{std::move(page->text), std::move(page->structured_json), false};
}

// ---- edit_files and undo_edit ----

// The page of a kept answer that a cursor of `tool` asks for, or why it cannot be had.
ToolOutcome kept_answer_page(ToolSession& session, std::string_view tool, std::string_view cursor,
                             std::uint32_t check, std::string_view arguments_words,
                             std::size_t max_bytes) {
  Result<JsonValue> state = decode_cursor(cursor);
  if (!state) return tool_error("argument `cursor`: " + state.error());
  const JsonValue* owner = state->find(k_cursor_tool);
  const JsonValue* id = state->find(k_answer_cursor_id);
  const JsonValue* from = state->find(k_cursor_from);
  const JsonValue* made_for = state->find(k_cursor_check);
  if (owner == nullptr || owner->if_string() == nullptr || *owner->if_string() != tool ||
      id == nullptr || id->if_unsigned() == nullptr || from == nullptr ||
      from->if_unsigned() == nullptr) {
    return tool_error("argument `cursor`: this cursor belongs to another tool; " +
                      std::string(tool) + " takes only cursors that " + std::string(tool) +
                      " gave out");
  }
  if (made_for == nullptr || made_for->if_unsigned() == nullptr ||
      *made_for->if_unsigned() != check) {
    return tool_error("argument `cursor`: this cursor was given out for other " +
                      std::string(arguments_words) + "; pass it with the arguments it came with");
  }
  std::shared_ptr<const LongAnswer> answer = session.answer(*id->if_unsigned());
  if (answer && (answer->tool != tool || answer->check != check)) answer = nullptr;
  if (!answer) {
    return tool_error(
        "argument `cursor`: that answer is no longer held (this bridge keeps the "
        "last " +
        number(k_kept_answers) +
        " long answers of edits and undos). Nothing was sent to the service.");
  }
  const std::uint64_t kept_id = *id->if_unsigned();
  LongPage page = render_long_page(
      *answer, static_cast<std::size_t>(*from->if_unsigned()), max_bytes, [&](std::size_t next) {
        JsonValue position = JsonValue::object();
        position.set(k_cursor_tool, tool);
        position.set(k_answer_cursor_id, kept_id);
        position.set(k_cursor_from, static_cast<std::uint64_t>(next));
        position.set(k_cursor_check, static_cast<std::uint64_t>(check));
        return encode_cursor(position);
      });
  return ToolOutcome{std::move(page.text), std::move(page.structured_json), false};
}

// The first page of a new answer; the answer is kept for the later ones when there are any.
ToolOutcome first_answer_page(ToolSession& session, std::string_view tool, LongAnswer answer,
                              std::uint32_t check, std::size_t max_bytes) {
  answer.tool = std::string(tool);
  answer.check = check;
  LongPage page = render_long_page(answer, 0, max_bytes, [](std::size_t) { return std::string(); });
  if (!page.is_truncated)
    return ToolOutcome{std::move(page.text), std::move(page.structured_json), false};
  const std::uint64_t id = session.keep_answer(std::move(answer));
  std::shared_ptr<const LongAnswer> kept = session.answer(id);
  LongPage first = render_long_page(*kept, 0, max_bytes, [&](std::size_t next) {
    JsonValue position = JsonValue::object();
    position.set(k_cursor_tool, tool);
    position.set(k_answer_cursor_id, id);
    position.set(k_cursor_from, static_cast<std::uint64_t>(next));
    position.set(k_cursor_check, static_cast<std::uint64_t>(check));
    return encode_cursor(position);
  });
  return ToolOutcome{std::move(first.text), std::move(first.structured_json), false};
}

// The old-side lines of a dry run that replaces every occurrence of an ambiguous edit's search
// text, to show the agent where they are. Only for an edit that is the first of its file in the
// call: the lines the service names are those of the text the edits before it leave.
std::vector<std::pair<std::uint64_t, std::string>> occurrence_lines(ToolSession& session,
                                                                    const JsonValue& edits,
                                                                    const JsonValue& details,
                                                                    CallControl& control) {
  const JsonValue* index = details.find("edit");
  const JsonValue* count = details.find("count");
  const JsonValue* level = details.find("match");
  const JsonValue::Array* list = edits.if_array();
  if (index == nullptr || index->if_unsigned() == nullptr || count == nullptr ||
      count->if_unsigned() == nullptr || *count->if_unsigned() > k_shown_occurrences ||
      level == nullptr || level->if_string() == nullptr || *level->if_string() != "exact" ||
      list == nullptr || *index->if_unsigned() >= list->size()) {
    return {};
  }
  const JsonValue& edit = (*list)[static_cast<std::size_t>(*index->if_unsigned())];
  const std::string* file = edit.find("file") ? edit.find("file")->if_string() : nullptr;
  if (file == nullptr) return {};
  for (std::size_t i = 0; i < *index->if_unsigned(); ++i) {
    const JsonValue* other = (*list)[i].find("file");
    if (other != nullptr && other->if_string() != nullptr && *other->if_string() == *file)
      return {};
  }
  JsonValue every = edit;
  every.set("occurrences", "all");
  JsonValue payload = JsonValue::object();
  payload.set("edits", JsonValue::array()).push_back(std::move(every));
  payload.set("dry_run", true);
  payload.set("match", "exact");
  Result<ServiceAnswer> answer = call(session, "code.edit", std::move(payload), control);
  if (!answer || !answer->is_ok()) return {};
  Result<JsonValue> data = decode_json(answer->data());
  const JsonValue* files = data ? data->find("files") : nullptr;
  if (files == nullptr || files->if_array() == nullptr || files->if_array()->size() != 1) return {};
  const JsonValue* diff = files->if_array()->front().find("diff");
  if (diff == nullptr || diff->if_string() == nullptr) return {};
  return old_side_lines(*diff->if_string());
}

std::uint32_t edit_check(const JsonValue& arguments) {
  const std::string* match = text_argument(arguments, "match");
  return text_check(to_compact_json(*arguments.find("edits")) + '\n' +
                    (flag_argument(arguments, "dry_run") ? "dry" : "commit") + '\n' +
                    (match ? *match : "exact"));
}

ToolOutcome edit_tool(ToolSession& session, const JsonValue& arguments, CallControl& control) {
  const JsonValue& edits = *arguments.find("edits");
  const std::size_t max_bytes = max_bytes_of(arguments);
  const std::uint32_t check = edit_check(arguments);
  if (const std::string* cursor = text_argument(arguments, "cursor")) {
    return kept_answer_page(session, "edit_files", *cursor, check, "edits, dry_run or match",
                            max_bytes);
  }
  const std::string* match_argument = text_argument(arguments, "match");
  const std::string match = match_argument ? *match_argument : "exact";
  JsonValue payload = JsonValue::object();
  payload.set("edits", edits);
  payload.set("dry_run", flag_argument(arguments, "dry_run"));
  payload.set("match", match);
  Result<ServiceAnswer> answer = call(session, "code.edit", std::move(payload), control);
  if (!answer) return call_failed(answer);
  if (!answer->is_ok()) {
    const std::string_view code = answer->error_code();
    const JsonValue* details = answer->error().find("details");
    const std::size_t edit_count = edits.if_array()->size();
    if ((code == "ADAPTER_EDIT_AMBIGUOUS" || code == "ADAPTER_EDIT_MISS") && details != nullptr &&
        details->is_object()) {
      std::vector<std::pair<std::uint64_t, std::string>> lines;
      if (code == "ADAPTER_EDIT_AMBIGUOUS")
        lines = occurrence_lines(session, edits, *details, control);
      return tool_error(explain_edit_refusal(code, *details, lines, edit_count, match));
    }
    return tool_error(explain_service_error(*answer));
  }
  Result<JsonValue> data = decode_json(answer->data());
  if (!data) return tool_error("unexpected code.edit answer");
  Result<LongAnswer> shown = edit_answer(*data);
  if (!shown) return tool_error(shown.error());
  return first_answer_page(session, "edit_files", std::move(*shown), check, max_bytes);
}

ToolOutcome undo_tool(ToolSession& session, const JsonValue& arguments, CallControl& control) {
  const std::string transaction = *text_argument(arguments, "transaction");
  const std::size_t max_bytes = max_bytes_of(arguments);
  const std::uint32_t check = text_check(transaction);
  if (const std::string* cursor = text_argument(arguments, "cursor")) {
    return kept_answer_page(session, "undo_edit", *cursor, check, "transaction", max_bytes);
  }
  JsonValue payload = JsonValue::object();
  payload.set("transaction", transaction);
  Result<ServiceAnswer> answer = call(session, "code.undo", std::move(payload), control);
  if (!answer) return call_failed(answer);
  if (!answer->is_ok()) return tool_error(explain_service_error(*answer));
  Result<JsonValue> data = decode_json(answer->data());
  if (!data) return tool_error("unexpected code.undo answer");
  Result<LongAnswer> shown = undo_answer(*data);
  if (!shown) return tool_error(shown.error());
  return first_answer_page(session, "undo_edit", std::move(*shown), check, max_bytes);
}

// ---- The table ----

constexpr std::string_view k_health_actions[] = {"system.health"};
constexpr std::string_view k_warmup_actions[] = {"system.warmup"};
constexpr std::string_view k_map_actions[] = {"code.declarations"};
constexpr std::string_view k_symbol_actions[] = {"code.declarations", "code.read"};
constexpr std::string_view k_references_actions[] = {"code.references"};
constexpr std::string_view k_calls_actions[] = {"code.calls"};
constexpr std::string_view k_subtypes_actions[] = {"code.references", "code.declarations"};
constexpr std::string_view k_read_actions[] = {"code.read"};
constexpr std::string_view k_search_actions[] = {"code.search"};
constexpr std::string_view k_edit_actions[] = {"code.edit"};
constexpr std::string_view k_undo_actions[] = {"code.undo"};

// The read-side tools rest on the service's Java syntax engine: declarations as the compiler's
// parser finds them, and calls and references by name, without types.
constexpr McpTool k_tools[] = {
    {"system_health", "Service health", k_health_actions,
     "Whether vexa_adapter answers, whether it has had a warm-up, and this session's default "
     "path. Reads nothing from disk; a few hundred bytes.",
     true, false, true, no_arguments, health_output, health_tool},
    {"system_warmup", "Warm up a project", k_warmup_actions,
     "Lists the Java files of a project root that changed since the previous warm-up of the same "
     "root (every one, the first time), and makes the root the default path of find_symbol, "
     "find_references, call_hierarchy, find_subtypes and search_code. Reads directory listings "
     "and modification times only; writes nothing, but the service remembers the listing, so a "
     "second warm-up reports only what changed. Answers the count and the first 20 paths (limit "
     "and the cursor give more); a root that does not exist, is a file or holds no Java file is "
     "refused as such. Tens of milliseconds for 15,000 files.",
     true, false, false, warmup_arguments, warmup_output, warmup_tool},
    {"repo_map", "Map declarations", k_map_actions,
     "The declarations of the Java files under an absolute path (a directory or one .java "
     "file), as the compiler's parser finds them: types (class, interface, enum, record, "
     "annotation), methods and constructors, fields and enum constants, whatever lines they "
     "span. If their outline fits max_bytes: per file its path and one line per declaration "
     "(its lines, kind, name, signature on one line). Otherwise a summary: the directories "
     "below, each with its counts and what repo_map answers for it, so that any file's outline "
     "is at most three calls from the root. A file the service cannot read is named and the "
     "rest is mapped. Reads every Java file below the path on each call; writes nothing.",
     true, false, true, map_arguments, map_output, map_tool},
    {"find_symbol", "Find a declaration", k_symbol_actions,
     "Finds declarations by name under a path (by default the last warm-up's root), ranked by "
     "the service: exact, another letter case, prefix, camelCase initials (gPN finds "
     "getPoolNames), part of the name. A qualified query (HashMap.putVal, HashMap#putVal, "
     "java.util.HashMap.putVal) ranks the declarations of that type first. Each match gives its "
     "absolute path, lines, kind, qualified name (which names its enclosing type) and "
     "signature; include_body adds its source text. With no match, up to five nearest names. "
     "Syntax, not types. Reads every Java file under the path; writes nothing.",
     true, false, true, symbol_arguments, symbol_output, symbols_tool},
    {"find_references", "Find references", k_references_actions,
     "The occurrences of one identifier in code under a path (never in comments or literals), "
     "each with its kind (declaration, call, new, method_reference, supertype, annotation, "
     "import, type, other), its enclosing declaration and its line. Found by name, without "
     "types: every identifier so spelled, whatever it refers to; kinds narrows them. Reads "
     "every Java file under the path; writes nothing.",
     true, false, true, references_arguments, references_output, references_tool},
    {"call_hierarchy", "Callers and callees", k_calls_actions,
     "The callers of a method (every call of that name and every new of a class of that name, "
     "each with the declaration it is in), or its callees (the calls and news in the bodies of "
     "the methods of that name). Found by name, without types: the callers of HashMap.putVal "
     "are the calls of every method named putVal. Reads every Java file under the path; writes "
     "nothing.",
     true, false, true, calls_arguments, calls_output, calls_tool},
    {"find_subtypes", "Find subtypes", k_subtypes_actions,
     "The types whose extends or implements clause names a type, each with its declaration "
     "(path, lines, kind, qualified name, signature, supertypes as written). Direct subtypes "
     "only, found by name without types; anonymous classes are not included. Reads every Java "
     "file under the path; writes nothing.",
     true, false, true, subtypes_arguments, subtypes_output, subtypes_tool},
    {"read_code", "Read lines of a file", k_read_actions,
     "The lines of one file (absolute path; any UTF-8 text file), from start_line to end_line, "
     "numbered, in pages of max_bytes: the lines an edit needs, from a file of any size; a line "
     "too long for a page is cut and continued on the next. Writes nothing.",
     true, false, true, read_arguments, read_output, read_tool},
    {"search_code", "Search code", k_search_actions,
     "Lines of the Java files under a path that match a text or an RE2 expression, each with "
     "where the match starts (code, comments or strings; in narrows it) and its enclosing "
     "declaration. A match lies within one line. Reads every Java file under the path; writes "
     "nothing.",
     true, false, true, search_arguments, search_output, search_tool},
    {"edit_files", "Edit files", k_edit_actions,
     "Edits files (absolute paths) by search and replace, as one transaction: every edit is "
     "checked first, then every file is written or none is. An edit's search text must occur "
     "exactly `occurrences` times (once by default, or \"all\"), so it never lands where it was "
     "not meant; with match \"tolerant\", a search text not found byte for byte may still match "
     "once if only line ends, trailing white space or indentation differ, and the replacement "
     "takes the file's own. Edits of one file apply in order. Answers per file the replacements, "
     "the changed lines and a unified diff, and a transaction id for undo_edit; dry_run shows "
     "the same and writes nothing. A refusal names the edit and shows the lines it found, or "
     "the lines most like its search text, or says it is already applied. Writes each file's "
     "previous content beside it as FILE.tessmend.bak; milliseconds.",
     false, true, false, edit_arguments, edit_output, edit_tool},
    {"undo_edit", "Undo an edit", k_undo_actions,
     "Puts back every file of an edit_files transaction as it was before it, all or none, as "
     "long as each still holds exactly what the transaction wrote: undo the newest first. A "
     "transaction is undone once. The service holds the last 64 transactions (at most 64 MiB) "
     "and none from before its restart; a refusal then names each file's backup "
     "(FILE.tessmend.bak, what the file's last edit replaced). Writes the files and their "
     "backups; milliseconds.",
     false, true, false, undo_arguments, undo_output, undo_tool},
};

constexpr ActionNotOffered k_actions_not_offered[] = {
    {"repo.map",
     "repo_map maps through code.declarations instead: repo.map finds declarations line by line "
     "with two patterns, so a header split over lines or with throws is missed, words in "
     "comments become classes, and there are no fields."},
    {"symbol.lookup.static",
     "find_symbol ranks through code.declarations instead: symbol.lookup.static answers only the "
     "first declaration of exactly that name, found by the same line patterns as repo.map, and "
     "only after a warm-up."},
    {"symbol.lookup",
     "The same exact lookup as symbol.lookup.static, plus a payload switch that simulates a "
     "language-server time-out for testing retries; there is no language server."},
    {"symbol.resolve", "Another name of symbol.lookup.static."},
    {"graph.calls",
     "There is no call-graph provider behind it: it always answers an empty list of calls. "
     "call_hierarchy answers callers and callees through code.calls."},
    {"patch.apply",
     "edit_files edits through code.edit instead: patch.apply replaces every occurrence of its "
     "search text, in one file, with no diff, no dry run and no undo."},
};

}  // namespace

// Takes ownership of the list and gives it the next id under the lock, so concurrent warm-ups
// never share one. Ids aren't reused, so a cursor to a dropped list finds nothing instead of a
// newer list. With eight kept, the ninth drops the oldest.
std::uint64_t ToolSession::keep_warmup(WarmupList list) {
  const std::lock_guard lock(mutex_);
  list.id = next_id_++;
  // Read before the list is moved into the queue, since the moved-from object shouldn't be relied
  // on afterwards.
  const std::uint64_t id = list.id;
  warmups_.push_back(std::move(list));
  while (warmups_.size() > k_kept_warmups) warmups_.pop_front();
  return id;
}

std::uint64_t ToolSession::keep_answer(LongAnswer answer) {
  std::size_t bytes = answer.header.size();
  for (const LongAnswer::Line& line : answer.lines) bytes += line.text.size() + 32;
  const std::lock_guard lock(mutex_);
  const std::uint64_t id = next_id_++;
  answers_.push_back({id, bytes, std::make_shared<const LongAnswer>(std::move(answer))});
  answer_bytes_ += bytes;
  while (answers_.size() > 1 &&
         (answers_.size() > k_kept_answers || answer_bytes_ > k_kept_answer_bytes)) {
    answer_bytes_ -= answers_.front().bytes;
    answers_.pop_front();
  }
  return id;
}

std::shared_ptr<const LongAnswer> ToolSession::answer(std::uint64_t id) const {
  const std::lock_guard lock(mutex_);
  for (const KeptAnswer& kept : answers_) {
    if (kept.id == id) return kept.answer;
  }
  return nullptr;
}

// Returns a copy made under the lock, because a pointer into the queue could dangle as soon as
// another call drops the list. A search from end to end is enough for so few entries.
std::optional<ToolSession::WarmupList> ToolSession::warmup(std::uint64_t id) const {
  const std::lock_guard lock(mutex_);
  for (const WarmupList& list : warmups_) {
    if (list.id == id) return list;
  }
  return std::nullopt;
}

void ToolSession::set_last_root(std::string root) {
  const std::lock_guard lock(mutex_);
  last_root_ = std::move(root);
}

// Empty until the session's first successful warm-up; symbols_tool turns that into an error that
// asks for one. The copy stays valid if another call sets a new root meanwhile.
std::optional<std::string> ToolSession::last_root() const {
  const std::lock_guard lock(mutex_);
  return last_root_;
}

std::span<const McpTool> mcp_tools() { return k_tools; }

// The name must match exactly. The pointer refers to the constant table and so stays valid for the
// whole run; an unknown name gives null, which the caller has to test before run_mcp_tool.
const McpTool* find_mcp_tool(std::string_view name) {
  for (const McpTool& tool : k_tools) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

std::span<const ActionNotOffered> actions_not_offered() { return k_actions_not_offered; }

// The entry for all tools, and the place that establishes what the handlers assume: they must not
// be run with arguments that haven't passed the check here. A failed check returns before any
// request is made, which the message tells the caller.
ToolOutcome run_mcp_tool(const McpTool& tool, ToolSession& session, const JsonValue& arguments,
                         CallControl& control) {
  const JsonValue schema = tool.input_schema();
  if (Result<void> checked = check_arguments(schema, arguments, tool.name); !checked) {
    std::string text = checked.error();
    if (!text.ends_with('.')) text.push_back('.');
    return tool_error(text + " Nothing was sent to the service.");
  }
  ToolOutcome outcome = tool.run(session, arguments, control);
  // Pages are cut to the budget; this only bounds texts that carry what the service said.
  const std::size_t max_bytes = max_bytes_of(arguments);
  // Only the text is shortened here; the structured JSON is left alone, since cutting it would
  // make it invalid.
  if (outcome.text.size() > max_bytes) {
    // Leaves 64 bytes for the closing mark, which takes 22; the min keeps the unsigned subtraction
    // from wrapping. The loop then steps back over UTF-8 continuation bytes so that no character
    // is split. With max_bytes 4096 the cut is at 4032; if that byte is the second of a character,
    // it moves to 4031 and the whole character is dropped.
    std::size_t cut = max_bytes - std::min<std::size_t>(max_bytes, 64);
    while (cut > 0 && (static_cast<unsigned char>(outcome.text[cut]) & 0xC0) == 0x80) --cut;
    outcome.text.resize(cut);
    outcome.text += "… (cut at max_bytes)";
  }
  return outcome;
}

}  // namespace adapter
