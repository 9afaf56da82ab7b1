#include "client/mcp_tools.hpp"

#include <algorithm>
#include <array>
#include <thread>
#include <utility>

#include "base/json_reader.hpp"
#include "client/cursor.hpp"
#include "client/map_fetch.hpp"
#include "client/map_view.hpp"
#include "client/schema_check.hpp"
#include "client/symbol_search.hpp"
#include "client/tool_errors.hpp"

namespace adapter {

namespace {

// Warm-up lists held for paging, newest last; a few sessions' worth of large trees.
constexpr std::size_t k_kept_warmups = 8;
constexpr std::size_t k_default_limit = 20;
constexpr std::size_t k_largest_limit = 500;
// Cursor members of the paged lists: the index of the first entry of the next page, and which
// warm-up list it pages (its id in the session).
constexpr std::string_view k_cursor_from = "from";
constexpr std::string_view k_warmup_cursor_list = "warmup";

// ---- Schemas ----

using Properties = std::vector<std::pair<std::string, JsonValue>>;

JsonValue typed(std::string_view type, std::string_view description = {}) {
  JsonValue schema = JsonValue::object();
  schema.set("type", type);
  if (!description.empty()) schema.set("description", description);
  return schema;
}

JsonValue strings(std::initializer_list<std::string_view> values) {
  JsonValue list = JsonValue::array();
  for (const std::string_view value : values) list.push_back(value);
  return list;
}

JsonValue closed_object(Properties properties, std::initializer_list<std::string_view> required) {
  JsonValue schema = JsonValue::object();
  schema.set("type", "object");
  JsonValue& members = schema.set("properties", JsonValue::object());
  for (auto& [name, member] : properties) members.set(name, std::move(member));
  if (required.size() > 0) schema.set("required", strings(required));
  schema.set("additionalProperties", false);
  return schema;
}

// An output schema: the members listed are there in every result; others may be added later.
JsonValue open_object(Properties properties, std::initializer_list<std::string_view> required) {
  JsonValue schema = JsonValue::object();
  schema.set("type", "object");
  JsonValue& members = schema.set("properties", JsonValue::object());
  for (auto& [name, member] : properties) members.set(name, std::move(member));
  if (required.size() > 0) schema.set("required", strings(required));
  return schema;
}

JsonValue array_of(JsonValue items) {
  JsonValue schema = typed("array");
  schema.set("items", std::move(items));
  return schema;
}

JsonValue one_of_texts(std::initializer_list<std::string_view> values,
                       std::string_view description = {}) {
  JsonValue schema = typed("string", description);
  schema.set("enum", strings(values));
  return schema;
}

JsonValue absolute_path(std::string_view description) {
  JsonValue schema = typed("string", description);
  schema.set("pattern", "^/");
  return schema;
}

JsonValue max_bytes_property() {
  JsonValue schema = typed("integer",
                           "Most bytes of text in the answer (about four bytes a token); longer "
                           "answers come in pages. Default 65536.");
  schema.set("minimum", static_cast<std::uint64_t>(k_smallest_max_bytes));
  schema.set("maximum", static_cast<std::uint64_t>(k_largest_max_bytes));
  schema.set("default", static_cast<std::uint64_t>(k_default_max_bytes));
  return schema;
}

JsonValue cursor_property() {
  return typed("string",
               "The cursor that the previous page of this same call gave, to get the next page. "
               "Give the other arguments as before.");
}

JsonValue nullable_text() {
  JsonValue schema = JsonValue::object();
  schema.set("type", strings({"string", "null"}));
  return schema;
}

void paging_properties(Properties& properties) {
  properties.emplace_back("truncated",
                          typed("boolean", "Whether entries were left out of this page."));
  properties.emplace_back("left_out", typed("integer", "How many entries follow this page."));
  JsonValue cursor = nullable_text();
  cursor.set("description",
             "Pass it back with the same arguments for the next page; null on the last.");
  properties.emplace_back("cursor", std::move(cursor));
}

JsonValue no_arguments() { return closed_object({}, {}); }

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
  return closed_object(
      {{"project_root", absolute_path("Absolute path of the project's root directory.")},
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
      {{"kind", one_of_texts({"class", "interface", "enum", "record", "method"})},
       {"line", typed("integer")},
       {"name", typed("string")},
       {"signature",
        typed("string", "The declaration's line, trimmed; cut after 200 bytes with …")}},
      {"kind", "line", "name", "signature"});
  JsonValue file = open_object({{"path", typed("string")},
                                {"from_declaration", typed("integer")},
                                {"declarations", array_of(std::move(declaration))}},
                               {"path", "declarations"});
  JsonValue row = open_object({{"path", typed("string")},
                               {"files", typed("integer")},
                               {"classes", typed("integer")},
                               {"methods", typed("integer")},
                               {"next", one_of_texts({"outline", "summary", "page"})},
                               {"cursor", typed("string")},
                               {"first", typed("string")},
                               {"last", typed("string")}},
                              {"path", "files", "classes", "methods", "next"});
  JsonValue unmapped = open_object(
      {{"path", typed("string")}, {"is_directory", typed("boolean")}, {"reason", typed("string")}},
      {"path", "reason"});
  Properties properties = {{"view", one_of_texts({"outline", "summary"})},
                           {"path", typed("string")},
                           {"file_count", typed("integer")},
                           {"classes", typed("integer")},
                           {"methods", typed("integer")},
                           {"files", array_of(std::move(file))},
                           {"rows", array_of(std::move(row))},
                           {"unmapped", array_of(std::move(unmapped))}};
  paging_properties(properties);
  return open_object(std::move(properties), {"view", "path", "file_count", "classes", "methods",
                                             "unmapped", "truncated", "left_out", "cursor"});
}

JsonValue symbol_arguments() {
  JsonValue query = typed("string",
                          "A name, or part of one: exact, in another letter case, a prefix, "
                          "camelCase initials (gPN for getPoolNames) or a part of it.");
  query.set("minLength", 1);
  query.set("maxLength", 1024);
  JsonValue limit = typed("integer", "Most matches in one page (default 20).");
  limit.set("minimum", 1);
  limit.set("maximum", static_cast<std::uint64_t>(k_largest_limit));
  limit.set("default", static_cast<std::uint64_t>(k_default_limit));
  return closed_object(
      {{"query", std::move(query)},
       {"kind", one_of_texts({"class", "method"},
                             "Only class-like declarations (classes, interfaces, enums, records) "
                             "or only methods.")},
       {"limit", std::move(limit)},
       {"path", absolute_path("Absolute path of the project root to search; by default the root "
                              "of this session's last system_warmup.")},
       {"cursor", cursor_property()},
       {"max_bytes", max_bytes_property()}},
      {"query"});
}

JsonValue symbol_output() {
  JsonValue match =
      open_object({{"path", typed("string")},
                   {"line", typed("integer")},
                   {"kind", one_of_texts({"class", "interface", "enum", "record", "method"})},
                   {"name", typed("string")},
                   {"signature", typed("string")},
                   {"match", one_of_texts({"exact, first", "exact", "exact but for letter case",
                                           "prefix", "camelCase initials", "substring"})}},
                  {"path", "line", "kind", "name", "signature", "match"});
  Properties properties = {{"query", typed("string")},
                           {"root", typed("string")},
                           {"total", typed("integer")},
                           {"matches", array_of(std::move(match))},
                           {"notes", array_of(typed("string"))}};
  paging_properties(properties);
  return open_object(std::move(properties),
                     {"query", "root", "total", "matches", "truncated", "left_out", "cursor"});
}

JsonValue patch_arguments() {
  JsonValue search = typed("string",
                           "The text to replace, byte for byte (white space and line ends "
                           "included); not empty.");
  search.set("minLength", 1);
  return closed_object(
      {{"target", absolute_path("Absolute path of the file to change.")},
       {"search", std::move(search)},
       {"replace",
        typed("string", "The text to put in place of every occurrence; empty deletes.")}},
      {"target", "search", "replace"});
}

JsonValue patch_output() {
  return open_object({{"target_file", typed("string")},
                      {"backup_file", typed("string", "Holds the file's previous content.")},
                      {"replacements", typed("integer")}},
                     {"target_file", "backup_file", "replacements"});
}

// ---- Helpers ----

std::string quoted(std::string_view text) {
  std::string out;
  write_json_string(text, out);
  return out;
}

std::string number(std::uint64_t value) { return std::to_string(value); }

const std::string* text_argument(const JsonValue& arguments, std::string_view key) {
  const JsonValue* member = arguments.find(key);
  return member == nullptr ? nullptr : member->if_string();
}

std::size_t whole_argument(const JsonValue& arguments, std::string_view key, std::size_t absent) {
  const JsonValue* member = arguments.find(key);
  if (member == nullptr) return absent;
  if (const std::uint64_t* u = member->if_unsigned()) return static_cast<std::size_t>(*u);
  if (const double* d = member->if_floating()) return static_cast<std::size_t>(*d);
  return absent;
}

std::size_t max_bytes_of(const JsonValue& arguments) {
  return whole_argument(arguments, "max_bytes", k_default_max_bytes);
}

ToolOutcome tool_error(std::string text) {
  return ToolOutcome{std::move(text), std::nullopt, true};
}

ToolOutcome call_failed(const Result<ServiceAnswer>& answer) {
  return tool_error(explain_call_failure(answer.error()));
}

Result<ServiceAnswer> call(ToolSession& session, std::string action, JsonValue payload,
                           CallControl& control) {
  return call_service(session.settings(), make_call_request(std::move(action), std::move(payload)),
                      &control);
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
  text += is_warm ? " It has had a warm-up: find_symbol can be used."
                  : " It has had no warm-up yet: call system_warmup with the project root before "
                    "find_symbol.";
  text += " Tools of this bridge: system_warmup, repo_map, find_symbol, patch_apply.\n";
  return ToolOutcome{std::move(text), to_compact_json(*data), false};
}

// ---- system_warmup ----

struct WarmupData {
  std::vector<std::string> files;
  std::uint64_t duration_ms = 0;
};

// The warm-up document's list without a tree of it: a large tree lists many thousand paths.
Result<WarmupData> read_warmup_data(std::string_view data) {
  JsonReader reader(data);
  WarmupData read;
  const auto bad = [&] { return fail("unexpected system.warmup answer: " + reader.take_error()); };
  if (reader.at_end() || reader.peek() != '{' || !reader.enter_level()) return bad();
  bool first = true;
  for (;;) {
    std::string_view key_view;
    const JsonReader::Step step = reader.next_member(first, key_view);
    if (step == JsonReader::Step::failed) return bad();
    if (step == JsonReader::Step::end) break;
    const std::string key(key_view);
    if (key == "changed_files" && !reader.at_end() && reader.peek() == '[') {
      if (!reader.enter_level()) return bad();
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

ToolOutcome warmup_page(const ToolSession::WarmupList& list, std::size_t offset,
                        std::size_t max_bytes, std::uint64_t id, bool* truncated = nullptr) {
  const AnswerBudget budget(max_bytes);
  const std::size_t total = list.files.size();
  std::string text = "Warm-up of " + list.root + " done: " + number(total) +
                     (total == 1 ? " Java file" : " Java files") +
                     " changed since the previous warm-up of this root (on the first one, every "
                     "Java file, .java in any letter case). find_symbol can be used now.\n";
  std::string files_json = "[";
  // Room for the members around the list and for the footer with its cursor.
  const std::size_t reserve = 200 + list.root.size();
  PieceSize used{text.size() + reserve, json_escaped_size(text) + 2 * reserve};
  std::size_t at = std::min(offset, total);
  for (; at < total; ++at) {
    const std::string& path = list.files[at];
    const PieceSize size{path.size() + 1,
                         json_escaped_size(path) + 1 + json_escaped_size(path) + 3};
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
            number(total) + ". Next files: the same call with cursor " + cursor + ")\n";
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
    return warmup_page(*list, static_cast<std::size_t>(*offset->if_unsigned()), max_bytes,
                       list->id);
  }
  JsonValue payload = JsonValue::object();
  payload.set("project_root", root);
  Result<ServiceAnswer> answer = call(session, "system.warmup", std::move(payload), control);
  if (!answer) return call_failed(answer);
  if (!answer->is_ok()) return tool_error(explain_service_error(*answer, root));
  Result<WarmupData> data = read_warmup_data(answer->data());
  if (!data) return tool_error(data.error());
  session.set_last_root(root);
  ToolSession::WarmupList list{0, root, std::move(data->files), data->duration_ms};
  bool truncated = false;
  ToolOutcome first = warmup_page(list, 0, max_bytes, 0, &truncated);
  if (!truncated) return first;
  // Later pages come from this list: asking the service again would report only what changed.
  const std::uint64_t id = session.keep_warmup(std::move(list));
  std::optional<ToolSession::WarmupList> kept = session.warmup(id);
  return warmup_page(*kept, 0, max_bytes, id);
}

// ---- repo_map ----

RowOrder order_of(const JsonValue& arguments) {
  const std::string* order = text_argument(arguments, "order");
  return order != nullptr && *order == "size" ? RowOrder::by_size : RowOrder::by_path;
}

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

// ---- find_symbol ----

KindFilter kind_filter_of(const JsonValue& arguments) {
  const std::string* kind = text_argument(arguments, "kind");
  if (kind == nullptr) return KindFilter::any;
  return *kind == "class" ? KindFilter::class_like : KindFilter::method;
}

std::uint32_t symbol_check(std::string_view root, std::string_view query,
                           const JsonValue& arguments) {
  const std::string* kind = text_argument(arguments, "kind");
  return text_check(std::string(root) + '\n' + std::string(query) + '\n' + (kind ? *kind : ""));
}

ToolOutcome symbols_tool(ToolSession& session, const JsonValue& arguments, CallControl& control) {
  const std::string query = *text_argument(arguments, "query");
  std::string root;
  if (const std::string* path = text_argument(arguments, "path")) {
    root = *path;
  } else if (std::optional<std::string> last = session.last_root()) {
    root = std::move(*last);
  } else {
    return tool_error(
        "find_symbol needs a project root: this session has had no system_warmup "
        "yet. Next: call system_warmup with project_root set to the project's root "
        "(absolute), or give find_symbol the argument path.");
  }
  const KindFilter kind = kind_filter_of(arguments);
  const std::size_t limit = whole_argument(arguments, "limit", k_default_limit);
  const std::size_t max_bytes = max_bytes_of(arguments);
  std::size_t offset = 0;
  if (const std::string* cursor = text_argument(arguments, "cursor")) {
    Result<JsonValue> state = decode_cursor(*cursor);
    if (!state) return tool_error("argument `cursor`: " + state.error());
    const JsonValue* tool = state->find(k_cursor_tool);
    const JsonValue* check = state->find(k_cursor_check);
    const JsonValue* at = state->find(k_cursor_from);
    if (tool == nullptr || tool->if_string() == nullptr || *tool->if_string() != "find_symbol" ||
        at == nullptr || at->if_unsigned() == nullptr) {
      return tool_error(
          "argument `cursor`: this cursor belongs to another tool; find_symbol "
          "takes only cursors that find_symbol gave out");
    }
    if (check == nullptr || check->if_unsigned() == nullptr ||
        *check->if_unsigned() != symbol_check(root, query, arguments)) {
      return tool_error(
          "argument `cursor`: this cursor was given out for another query, kind or "
          "path; pass it with the arguments it came with");
    }
    offset = static_cast<std::size_t>(*at->if_unsigned());
  }

  // The service's exact lookup and the map it ranks the rest from, side by side; a refusal of
  // the lookup stops the map.
  CallControl map_control;
  control.link(map_control);
  JsonValue payload = JsonValue::object();
  payload.set("path", root);
  payload.set("symbol", query);
  Result<RepoMap> map = fail("");
  std::thread mapping(
      [&] { map = fetch_repo_map(session.settings(), root, map_control, FileRecords::none); });
  Result<ServiceAnswer> lookup = call(session, "symbol.lookup.static", std::move(payload), control);
  const bool lookup_refused =
      !lookup || (!lookup->is_ok() && lookup->error_code() != "VEXA_SYMBOL_NOT_FOUND" &&
                  !is_read_failure(*lookup));
  if (lookup_refused) map_control.cancel();
  mapping.join();
  control.unlink(map_control);
  if (!lookup) return call_failed(lookup);
  if (lookup_refused) return tool_error(explain_service_error(*lookup, root));
  if (!map) return tool_error(map.error());

  std::vector<std::string> notes;
  std::optional<ServiceHit> hit;
  bool first_from_map = false;
  std::string cause;
  if (lookup->is_ok()) {
    Result<JsonValue> data = decode_json(lookup->data());
    const JsonValue* file = data ? data->find("file") : nullptr;
    const JsonValue* line = data ? data->find("line") : nullptr;
    const JsonValue* signature = data ? data->find("signature") : nullptr;
    const JsonValue* list = data ? data->find("kind") : nullptr;
    if (file == nullptr || !file->is_string() || line == nullptr ||
        line->if_unsigned() == nullptr || signature == nullptr || !signature->is_string() ||
        list == nullptr || !list->is_string()) {
      return tool_error("unexpected symbol.lookup.static answer");
    }
    ServiceHit found;
    found.path = join_map_path(root, *file->if_string());
    found.line = *line->if_unsigned();
    found.signature = *signature->if_string();
    found.from_class_list = *list->if_string() == "class";
    found.kind = found.from_class_list ? class_kind_of(found.signature)
                                       : method_kind_of(found.signature, query);
    hit = std::move(found);
  } else if (is_read_failure(*lookup, &cause)) {
    first_from_map = true;
    notes.push_back("The service's own lookup failed (" + cause +
                    "); the first match follows its rule (walk order, classes before methods) "
                    "over the files that could be mapped.");
  }
  for (const UnmappedPath& unmapped : map->unmapped) {
    notes.push_back("Not searched: " + unmapped.path + ": " + unmapped.reason);
  }

  Result<SymbolRanking> ranking =
      rank_symbols(*map, query, kind, hit, first_from_map, offset, limit);
  if (!ranking) return tool_error(ranking.error());
  const std::string kind_words = kind == KindFilter::any          ? ""
                                 : kind == KindFilter::class_like ? " class-like"
                                                                  : " method";
  if (ranking->total == 0) {
    std::string text = "No" + kind_words + " declaration in " + root + " matches " + quoted(query) +
                       " (exactly, in another letter case, as a prefix, as camelCase initials or "
                       "as a part of its name).";
    if (!ranking->nearest.empty()) {
      text += " Did you mean: ";
      for (std::size_t i = 0; i < ranking->nearest.size(); ++i) {
        text += (i > 0 ? ", " : "") + ranking->nearest[i];
      }
      text += "? Next: call find_symbol with one of these.";
    }
    for (const std::string& note : notes) text += "\n" + note;
    return tool_error(std::move(text));
  }

  const AnswerBudget budget(max_bytes);
  std::string text =
      "find_symbol " + quoted(query) + " in " + root + ": " + number(ranking->total) +
      (ranking->total == 1 ? kind_words + " match" : kind_words + " matches") + ", best first.\n";
  for (const std::string& note : notes) text += note + "\n";
  std::string matches_json = "[";
  const std::size_t reserve = 200 + root.size() + query.size();
  PieceSize used{text.size() + reserve, json_escaped_size(text) + 2 * reserve};
  std::size_t shown = 0;
  for (const SymbolMatch& match : ranking->matches) {
    std::string cut;
    const std::string_view signature = cut_signature(match.signature, cut);
    const std::string entry_text = match.path + ":" + number(match.line) + "  " +
                                   std::string(kind_name(match.kind)) + " " + match.name + "  (" +
                                   std::string(tier_name(match.tier)) + ")\n    " +
                                   std::string(signature) + "\n";
    std::string entry_json =
        R"({"kind":")" + std::string(kind_name(match.kind)) + R"(","line":)" + number(match.line) +
        R"(,"match":")" + std::string(tier_name(match.tier)) + R"(","name":)" + quoted(match.name) +
        R"(,"path":)" + quoted(match.path) + R"(,"signature":)" + quoted(signature) + "}";
    const PieceSize size{entry_text.size(), json_escaped_size(entry_text) + entry_json.size() + 1};
    if (shown > 0 && !budget.fits(used + size)) break;
    used += size;
    text += entry_text;
    if (shown > 0) matches_json.push_back(',');
    matches_json += entry_json;
    ++shown;
  }
  matches_json.push_back(']');
  const std::size_t next = offset + shown;
  const std::size_t left = ranking->total > next ? ranking->total - next : 0;
  std::string cursor;
  if (left > 0) {
    JsonValue state = JsonValue::object();
    state.set(k_cursor_tool, "find_symbol");
    state.set(k_cursor_from, static_cast<std::uint64_t>(next));
    state.set(k_cursor_check, static_cast<std::uint64_t>(symbol_check(root, query, arguments)));
    cursor = encode_cursor(state);
    text += "(Matches " + number(offset + 1) + " to " + number(next) + " of " +
            number(ranking->total) + ". Next matches: the same call with cursor " + cursor + ")\n";
  }
  std::string notes_json = "[";
  for (std::size_t i = 0; i < notes.size(); ++i)
    notes_json += (i > 0 ? "," : "") + quoted(notes[i]);
  notes_json.push_back(']');
  std::string json = R"({"cursor":)" + (cursor.empty() ? std::string("null") : quoted(cursor));
  json += R"(,"left_out":)" + number(left);
  json += R"(,"matches":)" + matches_json;
  json += R"(,"notes":)" + notes_json;
  json += R"(,"query":)" + quoted(query);
  json += R"(,"root":)" + quoted(root);
  json += R"(,"total":)" + number(ranking->total);
  json += R"(,"truncated":)" + std::string(left > 0 ? "true" : "false") + "}";
  return ToolOutcome{std::move(text), std::move(json), false};
}

// ---- patch_apply ----

ToolOutcome patch_tool(ToolSession& session, const JsonValue& arguments, CallControl& control) {
  const std::string target = *text_argument(arguments, "target");
  JsonValue block = JsonValue::object();
  block.set("search", *text_argument(arguments, "search"));
  block.set("replace", *text_argument(arguments, "replace"));
  JsonValue payload = JsonValue::object();
  payload.set("target", target);
  payload.set("search_replace_blocks", JsonValue::array()).push_back(std::move(block));
  Result<ServiceAnswer> answer = call(session, "patch.apply", std::move(payload), control);
  if (!answer) return call_failed(answer);
  if (!answer->is_ok()) {
    // The details repeat the search text, which the agent has; the code and message suffice.
    return tool_error(explain_service_error(*answer) + " (target " + target + ")");
  }
  Result<JsonValue> data = decode_json(answer->data());
  const JsonValue* backup = data ? data->find("backup_file") : nullptr;
  const JsonValue* replacements = data ? data->find("replacements") : nullptr;
  const JsonValue* target_file = data ? data->find("target_file") : nullptr;
  if (backup == nullptr || !backup->is_string() || replacements == nullptr ||
      replacements->if_unsigned() == nullptr || target_file == nullptr ||
      !target_file->is_string()) {
    return tool_error("unexpected patch.apply answer");
  }
  const std::uint64_t count = *replacements->if_unsigned();
  std::string text = "Replaced " + number(count) + (count == 1 ? " occurrence" : " occurrences") +
                     " of the search text in " + *target_file->if_string() +
                     ". Its previous content is in " + *backup->if_string() + ".\n";
  return ToolOutcome{std::move(text), to_compact_json(*data), false};
}

// ---- The table ----

constexpr std::string_view k_health_actions[] = {"system.health"};
constexpr std::string_view k_warmup_actions[] = {"system.warmup"};
constexpr std::string_view k_map_actions[] = {"repo.map"};
constexpr std::string_view k_symbol_actions[] = {"symbol.lookup.static", "repo.map"};
constexpr std::string_view k_patch_actions[] = {"patch.apply"};

constexpr McpTool k_tools[] = {
    {"system_health", "Service health", k_health_actions,
     "Whether vexa_adapter answers, and whether it has had a warm-up (find_symbol needs one). "
     "Reads nothing from disk; a few hundred bytes.",
     true, false, true, no_arguments, health_output, health_tool},
    {"system_warmup", "Warm up a project", k_warmup_actions,
     "Lists the Java files of a project root that changed since the previous warm-up of the same "
     "root (every one, the first time), and opens find_symbol, which is refused until a warm-up "
     "has run. Reads directory listings and modification times only; writes nothing, but the "
     "service remembers the listing, so a second warm-up reports only what changed. Answers the "
     "count and a page of the paths (cursor for more); tens of milliseconds for 15,000 files.",
     true, false, false, warmup_arguments, warmup_output, warmup_tool},
    {"repo_map", "Map classes and methods", k_map_actions,
     "The classes, interfaces, enums, records and methods of the Java files under an absolute "
     "path (a directory or one .java file). If their outline fits max_bytes: per file its path "
     "and one line per declaration (line, kind, name, signature). Otherwise a summary: the "
     "directories below, each with its counts and what repo_map answers for it, so that any "
     "file's outline is a call or two away. Reads every Java file below the path on each call "
     "(about 0.2 s for 15,000 files); writes nothing. A file the service cannot read is named "
     "and the rest is mapped. Declarations are found line by line: a header split over lines, "
     "or with throws, is not found.",
     true, false, true, map_arguments, map_output, map_tool},
    {"find_symbol", "Find a declaration", k_symbol_actions,
     "Finds declarations by name in a project: first the service's own exact lookup (the first "
     "declaration of exactly that name), then further exact matches, matches in another letter "
     "case, prefixes, camelCase initials (gPN finds getPoolNames) and parts of names. Each match "
     "gives its absolute path, line, kind and signature; with no match, up to five nearest "
     "names. Needs a prior system_warmup. Reads every Java file of the project on each call "
     "(about 0.2 s for 15,000 files); writes nothing.",
     true, false, true, symbol_arguments, symbol_output, symbols_tool},
    {"patch_apply", "Replace text in a file", k_patch_actions,
     "Replaces every occurrence of a literal search text in one file (absolute path) by the "
     "replace text, left to right without overlaps; the replacement is not searched again. "
     "Writes the file's previous content beside it first, as TARGET.tessmend.bak (replacing an "
     "earlier backup). A search text that does not occur changes nothing and is an error. "
     "Writes the file; a few milliseconds.",
     false, true, false, patch_arguments, patch_output, patch_tool},
};

constexpr ActionNotOffered k_actions_not_offered[] = {
    {"symbol.lookup",
     "The same exact lookup as symbol.lookup.static (which find_symbol uses), plus a payload "
     "switch that simulates a language-server time-out for testing retries; there is no language "
     "server."},
    {"symbol.resolve", "Another name of symbol.lookup.static, which find_symbol uses."},
    {"graph.calls",
     "There is no call-graph provider behind it: it always answers an empty list of calls."},
    {"code.edit", "Not yet offered as a tool: patch_apply edits one file with patch.apply."},
    {"code.undo", "Not yet offered as a tool: it undoes what code.edit did."},
};

}  // namespace

std::uint64_t ToolSession::keep_warmup(WarmupList list) {
  const std::lock_guard lock(mutex_);
  list.id = next_id_++;
  const std::uint64_t id = list.id;
  warmups_.push_back(std::move(list));
  while (warmups_.size() > k_kept_warmups) warmups_.pop_front();
  return id;
}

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

std::optional<std::string> ToolSession::last_root() const {
  const std::lock_guard lock(mutex_);
  return last_root_;
}

std::span<const McpTool> mcp_tools() { return k_tools; }

const McpTool* find_mcp_tool(std::string_view name) {
  for (const McpTool& tool : k_tools) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

std::span<const ActionNotOffered> actions_not_offered() { return k_actions_not_offered; }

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
  if (outcome.text.size() > max_bytes) {
    std::size_t cut = max_bytes - std::min<std::size_t>(max_bytes, 64);
    while (cut > 0 && (static_cast<unsigned char>(outcome.text[cut]) & 0xC0) == 0x80) --cut;
    outcome.text.resize(cut);
    outcome.text += "… (cut at max_bytes)";
  }
  return outcome;
}

}  // namespace adapter
