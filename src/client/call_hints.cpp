/*
 * Words the advice that accompanies a call: the next step after a failure or an error answer, the
 * action probably meant by an unknown name, and the parts of a payload that the action does not
 * read. The functions keep no state and work from the constant tables here plus the answer,
 * payload or action list passed in. payload_hints finds the action's row in k_payloads, lets
 * member_hints compare the members with it, and adds the rules that a row cannot express. The
 * tables repeat what the service reads, so a change there has to be made here too.
 */
#include "client/call_hints.hpp"

#include <algorithm>
#include <cctype>
#include <span>

#include "base/json_reader.hpp"
#include "envelope/error_catalog.hpp"
#include "envelope/payload.hpp"

namespace adapter {

namespace {

// How the service reads a member: the eight actions read one only when it has the type, and
// take it as absent otherwise; extension actions refuse a member of another type themselves, so
// for them only the names matter.
enum class MemberType { text, boolean, whole_number, array, any };

// Keys are compared exactly, letter case included.
struct MemberRule {
  std::string_view key;
  MemberType type;
};

// The spans only point into the constant arrays below and own nothing. An empty `members` means
// that the action reads no member at all, which is worded differently from a list of names.
struct ActionPayload {
  std::string_view action;
  std::span<const MemberRule> members;
  // The members of the first element of search_replace_blocks, the only element read.
  std::span<const MemberRule> block_members = {};
};

// In each table that has project_root, path stands first: payload_hints looks at the first rule to
// decide whether path can hide project_root.
constexpr MemberRule k_root_members[] = {{"path", MemberType::text},
                                         {"project_root", MemberType::text}};
constexpr MemberRule k_lookup_members[] = {{"path", MemberType::text},
                                           {"project_root", MemberType::text},
                                           {"symbol", MemberType::text},
                                           {"force_lsp_timeout", MemberType::boolean}};
// Serves two rows, symbol.lookup.static and symbol.resolve. It lacks force_lsp_timeout, so that
// member is reported as ignored for both.
constexpr MemberRule k_static_lookup_members[] = {
    {"path", MemberType::text}, {"project_root", MemberType::text}, {"symbol", MemberType::text}};
constexpr MemberRule k_graph_members[] = {{"symbol", MemberType::text},
                                          {"depth", MemberType::whole_number}};
// Only the outer array is checked by this table; what its first element holds is checked with
// k_block_members.
constexpr MemberRule k_patch_members[] = {{"target", MemberType::text},
                                          {"search_replace_blocks", MemberType::array},
                                          {"force_patch_conflict", MemberType::boolean}};
constexpr MemberRule k_block_members[] = {{"search", MemberType::text},
                                          {"replace", MemberType::text}};

// The extension actions, each as its payload is documented; a row changes with its action.
constexpr MemberRule k_declarations_members[] = {{"path", MemberType::any},
                                                 {"name", MemberType::any},
                                                 {"match", MemberType::any},
                                                 {"kinds", MemberType::any},
                                                 {"limit", MemberType::any}};
constexpr MemberRule k_references_members[] = {{"path", MemberType::any},
                                               {"name", MemberType::any},
                                               {"kinds", MemberType::any},
                                               {"limit", MemberType::any}};
constexpr MemberRule k_calls_members[] = {
    {"path", MemberType::any}, {"name", MemberType::any}, {"direction", MemberType::any}};
constexpr MemberRule k_read_members[] = {
    {"path", MemberType::any}, {"start_line", MemberType::any}, {"end_line", MemberType::any}};
constexpr MemberRule k_search_members[] = {
    {"path", MemberType::any}, {"pattern", MemberType::any},        {"regex", MemberType::any},
    {"in", MemberType::any},   {"case_sensitive", MemberType::any}, {"limit", MemberType::any}};
constexpr MemberRule k_edit_members[] = {
    {"edits", MemberType::any}, {"dry_run", MemberType::any}, {"match", MemberType::any}};
// With the type `any`, a wrong value brings no hint; only a name that is not listed does.
constexpr MemberRule k_undo_members[] = {{"transaction", MemberType::any}};

// patch.apply is the one row with block members, and system.health the one without members. An
// action that has no row gets no payload hints.
constexpr ActionPayload k_payloads[] = {
    {"system.health", {}},
    {"system.warmup", k_root_members},
    {"repo.map", k_root_members},
    {"symbol.lookup", k_lookup_members},
    {"symbol.lookup.static", k_static_lookup_members},
    {"symbol.resolve", k_static_lookup_members},
    {"graph.calls", k_graph_members},
    {"patch.apply", k_patch_members, k_block_members},
    {"code.declarations", k_declarations_members},
    {"code.references", k_references_members},
    {"code.calls", k_calls_members},
    {"code.read", k_read_members},
    {"code.search", k_search_members},
    {"code.edit", k_edit_members},
    {"code.undo", k_undo_members},
};

// What every vexa_adapter offers, for when its own list cannot be had.
constexpr std::string_view k_v0_actions[] = {
    "system.health",        "system.warmup",  "repo.map",    "symbol.lookup",
    "symbol.lookup.static", "symbol.resolve", "patch.apply", "graph.calls"};

// Returns a pointer into the constant table, which stays valid for the whole run, or nullptr when
// no row has exactly this name.
const ActionPayload* find_payload(std::string_view action) {
  for (const ActionPayload& row : k_payloads) {
    if (row.action == action) return &row;
  }
  return nullptr;
}

// A name as typed, quoted when it holds anything but letters, digits and . _ - (a line feed
// would otherwise break the hint's line).
std::string shown(std::string_view name) {
  // An empty name counts as not plain, so it appears as a pair of quotes instead of vanishing from
  // the sentence. The cast is needed because isalnum is undefined for negative char values.
  const bool is_plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
  if (is_plain) return std::string(name);
  std::string quoted;
  write_json_string(name, quoted);
  return quoted;
}

// A shell word for a path in a suggested command: quoted unless it is plainly one word.
std::string shell_word(std::string_view text) {
  // An empty text has to be quoted too, or the shell would see no word at all. Characters outside
  // this list, such as a space, '$' or '~', lead to quoting.
  const bool is_plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("._/:@%+=,-").find(c) != std::string_view::npos;
  });
  if (is_plain) return std::string(text);
  std::string word = "'";
  // Nothing can be escaped inside single quotes, so each one in the text closes the quoting, adds
  // an escaped quote and opens it again: it's becomes 'it'\''s'.
  for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items, std::string_view last_joint) {
  // `last_joint` brings its own spaces and stands before the last item only, so two items are
  // joined by it alone. An empty list gives an empty text.
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? std::string(last_joint) : std::string(", ");
    text += items[i];
  }
  return text;
}

// Completes the phrase "reads it only as ...". The switch has no default label, so a compiler can
// warn when a new MemberType is not handled.
std::string_view type_words(MemberType type) {
  switch (type) {
    case MemberType::text:
      return "a text";
    case MemberType::boolean:
      return "true or false";
    case MemberType::whole_number:
      return "a whole number from 0";
    case MemberType::array:
      return "an array";
    case MemberType::any:
      break;
  }
  return "any value";
}

// Completes "not as ...". Once the other kinds are ruled out a number is left, and it is printed
// because its value is the point: "a whole number from 0, not as the number -1" explains itself.
std::string value_words(const JsonValue& value) {
  if (value.is_string()) return "a text";
  if (value.is_bool()) return "a boolean";
  if (value.is_null()) return "null";
  if (value.is_array()) return "an array";
  if (value.is_object()) return "an object";
  return "the number " + to_compact_json(value);
}

// Decides on the decoded value alone, so the text "3" does not pass as a whole number;
// member_hints handles that slip separately.
bool has_type(const JsonValue& value, MemberType type) {
  switch (type) {
    case MemberType::text:
      return value.is_string();
    case MemberType::boolean:
      return value.is_bool();
    case MemberType::whole_number:
      // The decoder keeps exactly the integer literals that fit in 64 bits as unsigned, which
      // is what the service reads; what vexa_call sends is this value written again.
      return value.if_unsigned() != nullptr;
    case MemberType::array:
      return value.is_array();
    case MemberType::any:
      return true;
  }
  return true;
}

// `where` is added after the names, as in "patch.apply reads search and replace in a block". It is
// dropped when there are no names.
std::string reads_words(std::string_view action, std::span<const MemberRule> members,
                        std::string_view where = {}) {
  if (members.empty()) return std::string(action) + " reads no payload member";
  std::vector<std::string> keys;
  for (const MemberRule& member : members) keys.emplace_back(member.key);
  return std::string(action) + " reads " + listed(keys, " and ") + std::string(where);
}

// The hints for the members of one object read by `members`; `prefix` names where it is.
void member_hints(std::string_view action, const JsonValue::Object& object,
                  std::span<const MemberRule> members, std::string_view prefix,
                  std::string_view where, std::vector<std::string>& hints) {
  // Gives at most one hint per member, in the order in which the object yields them.
  for (const auto& [key, value] : object) {
    // For the first patch block the prefix makes names such as search_replace_blocks[0].replace.
    const std::string name = std::string(prefix) + shown(key);
    const auto rule = std::find_if(members.begin(), members.end(),
                                   [&](const MemberRule& member) { return member.key == key; });
    // An unlisted name gets the full list of what is read, which also exposes a slip in spelling
    // or letter case.
    if (rule == members.end()) {
      hints.push_back("ignored: " + name + " (" + reads_words(action, members, where) + ")");
      continue;
    }
    if (has_type(value, rule->type)) continue;
    // The parenthesis opened here is closed by the push_back at the end, after the optional
    // suggestion.
    std::string hint = "ignored: " + name + " (" + std::string(action) + " reads it only as " +
                       std::string(type_words(rule->type)) + ", not as " + value_words(value);
    // KEY=TEXT always sends a text; the JSON form would have sent what was meant.
    if (const std::string* text = value.if_string(); text != nullptr && prefix.empty()) {
      // For depth=3 the text decodes to the number 3, which has the right type, so the hint ends
      // with "depth:=3 sends it so". With depth=abc the decoding fails and nothing is added. A
      // member inside a block is left out, because the command line has no KEY:=JSON form for it.
      Result<JsonValue> meant = decode_json(*text);
      if (meant && has_type(*meant, rule->type))
        hint += "; " + name + ":=" + *text + " sends it so";
    }
    hints.push_back(hint + ")");
  }
}

// Damerau-Levenshtein distance (adjacent transpositions count one), on ASCII lower case.
std::size_t distance(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  // d[i][j] is the distance between the first i characters of `a` and the first j of `b`. Time and
  // memory grow with the product of the lengths, so the caller has to keep both short.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  // Against an empty text, every character has to be removed; the next line does the same for
  // insertions.
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      // The cheapest of removing a character, inserting one, and keeping or replacing one.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two neighbours swapped cost 1 instead of two replacements: "repo.mpa" is 1 away from
      // "repo.map". The tests on i and j come first because i - 2 and j - 2 would wrap around
      // below zero.
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// A row applies when the code is equal and the message begins with message_start; the code alone
// does not select it.
struct ErrorAdvice {
  std::string_view code;
  std::string_view message_start;  // the message, or the start of a formatted one
  std::string_view advice;
};

// "ROOT" in an advice stands for the payload's project root, or a placeholder when it has none.
constexpr ErrorAdvice k_error_advice[] = {
    {errors::k_precondition_required.code, errors::k_precondition_required.message,
     "warm the service up first (vexa_call system.warmup project_root=ROOT), then send this "
     "again"},
    {errors::k_warmup_root_required.code, errors::k_warmup_root_required.message,
     "name the root: vexa_call system.warmup project_root=DIR"},
    {errors::k_missing_symbol.code, errors::k_missing_symbol.message,
     "name the symbol: symbol=NAME"},
    {errors::k_missing_patch_target.code, errors::k_missing_patch_target.message,
     "name the file to patch: target=FILE"},
    {errors::k_missing_patch_blocks.code, errors::k_missing_patch_blocks.message,
     R"(give a block: 'search_replace_blocks:=[{"search":"old","replace":"new"}]')"},
    {errors::k_empty_search.code, errors::k_empty_search.message,
     "give the first block a search text that is not empty"},
    {errors::k_search_miss.code, errors::k_search_miss.message,
     "the search text must occur in the file byte for byte (white space, line ends and letter "
     "case included); copy it from the file as it is now"},
    {errors::k_patch_apply_failed.code, errors::k_patch_apply_failed.message,
     "the target must be an existing UTF-8 text file that the service can read and write"},
    {errors::k_path_outside_roots.code, errors::k_path_outside_roots.message,
     "use a path inside the directories listed in the service's VEXA_ADAPTER_ROOTS"},
    {errors::k_symbol_not_found.code, errors::k_symbol_not_found.message,
     "names are matched exactly, letter case included; vexa_call repo.map path=ROOT lists the "
     "declared ones"},
    {errors::k_warmup_failed.code, "system.warmup failed: read_dir failed for ",
     "project_root must be a directory that the service can list"},
    {errors::k_repo_map_failed.code, errors::k_repo_map_failed.message,
     "every Java file below the root must be readable UTF-8: map a smaller path to find the "
     "file (vexa_call mcp's repo_map names it)"},
    {errors::k_symbol_lookup_failed.code, errors::k_symbol_lookup_failed.message,
     "every Java file below the root must be readable UTF-8: map a smaller path to find the "
     "file (vexa_call mcp's repo_map names it)"},
};

}  // namespace

// Failing to connect and waiting too long for an answer are told apart: the first points at the
// address, the second at the size of the work. A cancelled call and an unclassified failure get no
// advice.
std::optional<std::string> next_step_after_failure(CallFailure failure) {
  switch (failure) {
    case CallFailure::bad_address:
      return "set VEXA_ADAPTER_ADDR, or give --addr, as HOST:PORT: the address vexa_adapter "
             "listens on, such as 127.0.0.1:8787";
    case CallFailure::unknown_host:
      return "check the host name, or give the address vexa_adapter listens on (its start line "
             "names it) with --addr HOST:PORT or VEXA_ADAPTER_ADDR";
    case CallFailure::not_listening:
      return "start vexa_adapter, or give the address it listens on (its start line names it) "
             "with --addr HOST:PORT or VEXA_ADAPTER_ADDR";
    case CallFailure::connect_timeout:
      return "nothing took the connection: check the address (--addr HOST:PORT or "
             "VEXA_ADAPTER_ADDR)";
    case CallFailure::answer_timeout:
      return "a large tree takes long to read: give a longer --timeout SECONDS, or a smaller "
             "path";
    case CallFailure::not_the_service:
      return "give the address vexa_adapter listens on (its start line names it) with --addr "
             "HOST:PORT or VEXA_ADAPTER_ADDR";
    case CallFailure::closed:
      return "vexa_adapter's standard error says why it closed the connection (a request line "
             "over 64 MiB, or too many connections)";
    case CallFailure::cancelled:
    case CallFailure::other:
      break;
  }
  return std::nullopt;
}

// Rows are tried in table order and the first match decides. An error that no row covers gives
// nullopt, so the caller has to cope with having no advice.
std::optional<std::string> next_step_after_error(const ServiceAnswer& answer,
                                                 const JsonValue& payload) {
  for (const ErrorAdvice& row : k_error_advice) {
    // Comparing only the start lets a row match a message that ends in something variable, such as
    // the directory in the system.warmup failure.
    if (answer.error_code() != row.code || !answer.error_message().starts_with(row.message_start)) {
      continue;
    }
    std::string advice(row.advice);
    if (const std::size_t at = advice.find("ROOT"); at != std::string::npos) {
      const std::optional<std::string> root = project_root_from_payload(payload);
      advice.replace(at, 4, root ? shell_word(*root) : std::string("DIR"));
    }
    return advice;
  }
  return std::nullopt;
}

// Collects the texts at methods[].action, in the document's order:
// {"methods":[{"action":"code.read"},{"action":7}]} gives just code.read. A document of another
// shape gives an empty list, which unknown_action_hint takes as having no list.
std::vector<std::string> action_names_of(std::string_view document) {
  std::vector<std::string> names;
  Result<JsonValue> decoded = decode_json(document);
  // Each step passes a nullptr on, so the single test below covers a failed decoding, a missing
  // member and one that is not an array. The pointers lead into `decoded`, which has to stay alive
  // while they are used.
  const JsonValue* methods = decoded ? decoded->find("methods") : nullptr;
  const JsonValue::Array* entries = methods == nullptr ? nullptr : methods->if_array();
  if (entries == nullptr) return names;
  for (const JsonValue& entry : *entries) {
    const JsonValue* action = entry.find("action");
    if (action != nullptr && action->if_string() != nullptr) names.push_back(*action->if_string());
  }
  return names;
}

// Suggests the closest names, or lists all of them when none is close. `names` may be empty; the
// eight built-in actions then stand in for it.
std::string unknown_action_hint(std::string_view action, const std::vector<std::string>& names) {
  std::vector<std::string> all = names;
  if (all.empty()) all.assign(std::begin(k_v0_actions), std::end(k_v0_actions));
  // Near: within a quarter of the length typed (one to three edits), or the name's first parts.
  // A name whose length alone is further off needs no distance, which keeps a long name of a
  // hostile peer's list from costing its length squared.
  const std::size_t allowed = std::clamp<std::size_t>(action.size() / 4, 1, 3);
  constexpr std::size_t k_longest_compared = 256;  // far longer than any action's name
  // Two texts whose lengths differ by n are at least n edits apart, so names outside the limit can
  // be skipped unseen. The larger size comes first in the subtraction because the sizes are
  // unsigned. With the action capped at 256 characters, a compared name has at most 259.
  const auto is_near_in_length = [&](const std::string& name) {
    return action.size() <= k_longest_compared &&
           (name.size() > action.size() ? name.size() - action.size()
                                        : action.size() - name.size()) <= allowed;
  };
  // One more than allowed means "not near", and names that are skipped keep this value.
  std::size_t best = allowed + 1;
  std::vector<std::size_t> distances(all.size(), best);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (is_near_in_length(all[i])) distances[i] = distance(action, all[i]);
    best = std::min(best, distances[i]);
  }
  // Typing just the first part of a name is too many edits away, so it is matched as a prefix; the
  // dot makes sure that a whole part was typed.
  const std::string prefix = std::string(action) + ".";
  std::vector<std::string> near;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Keeps every name that ties for the smallest distance, not every one within the limit.
    // "repo.mpa" has 8 characters and allows 2 edits; repo.map is 1 away, so it alone is
    // suggested. "symbol" is near nothing by distance, but its prefix finds symbol.lookup,
    // symbol.lookup.static and symbol.resolve.
    if ((best <= allowed && distances[i] == best) || all[i].starts_with(prefix)) {
      near.push_back(shown(all[i]));
    }
  }
  if (!near.empty()) return "did you mean " + listed(near, " or ") + "?";
  // Changes the local copy, not the caller's list.
  for (std::string& name : all) name = shown(name);
  return "the service has no action " + shown(action) + "; its actions are " + listed(all, " and ");
}

// Looks at the number of elements only, whatever they are. It is false for other actions, even
// when their payload has a member of this name.
bool has_extra_patch_blocks(std::string_view action, const JsonValue& payload) {
  const JsonValue::Array* blocks = payload_array(payload, "search_replace_blocks");
  return action == "patch.apply" && blocks != nullptr && blocks->size() > 1;
}

// The hints come in a fixed order: members, a hidden project_root, the first block, then further
// blocks. An empty result means that there is nothing to point out.
std::vector<std::string> payload_hints(std::string_view action, const JsonValue& payload,
                                       EditAction code_edit) {
  std::vector<std::string> hints;
  const ActionPayload* row = find_payload(action);
  // Without a row it is not known what the action reads, so calling anything ignored would be a
  // guess.
  if (row == nullptr) return hints;
  const JsonValue::Object* object = payload.if_object();
  if (object == nullptr) {
    // A payload that is no object is reported once, as a whole: [1] sent to repo.map gives
    // "ignored: the payload, an array (repo.map reads path and project_root from an object)". A
    // null payload, or an action that reads nothing, brings no hint.
    if (!payload.is_null() && !row->members.empty()) {
      hints.push_back("ignored: the payload, " + value_words(payload) + " (" +
                      reads_words(action, row->members, " from an object") + ")");
    }
    return hints;
  }
  // The empty prefix marks these as top-level members, for which a KEY:=JSON form can be
  // suggested.
  member_hints(action, *object, row->members, "", "", hints);
  // The root is path when it is a text; a project_root beside it is not read.
  const bool reads_root = std::any_of(row->members.begin(), row->members.end(),
                                      [](const MemberRule& m) { return m.key == "project_root"; });
  // If path is not a text it does not count as given, and project_root beside it is then not
  // reported as hidden.
  if (reads_root && row->members.front().type == MemberType::text &&
      payload_text(payload, "path") != nullptr && object->contains("project_root")) {
    hints.push_back("ignored: project_root (" + std::string(action) +
                    " reads path first, and path is given)");
  }
  if (!row->block_members.empty()) {
    const JsonValue::Array* blocks = payload_array(payload, "search_replace_blocks");
    // An empty array has no first block to check. A member that is no array was already reported
    // by member_hints above.
    if (blocks != nullptr && !blocks->empty()) {
      const JsonValue& first = (*blocks)[0];
      const std::string name = "search_replace_blocks[0]";
      if (const JsonValue::Object* block = first.if_object()) {
        // The prefix makes each hint name the member's full place, and " in a block" tells the
        // block's members from those of the payload itself.
        member_hints(action, *block, row->block_members, name + ".", " in a block", hints);
      } else {
        hints.push_back("ignored: " + name + " (" + std::string(action) +
                        " reads it only as an object with search and replace, not as " +
                        value_words(first) + ")");
      }
    }
  }
  if (has_extra_patch_blocks(action, payload)) {
    // code.edit is named only when the caller says that the service offers it; otherwise the
    // advice keeps to patch.apply.
    hints.push_back(code_edit == EditAction::offered
                        ? "only the first block is applied by patch.apply; code.edit takes several"
                        : "only the first block is applied by patch.apply; send each further "
                          "block as a patch.apply of its own");
  }
  return hints;
}

}  // namespace adapter
