/*
 * Turns the arguments of a vexa_call command line into a CallCommand, or into a one-line failure
 * text. parse_call_command walks the arguments once, checking options as they come but only
 * collecting the payload members, and then applies the rules that need the whole line, such as
 * which arguments mcp accepts. Members are decoded last, through parse_payload_member. The first
 * problem met ends the parse, and a help option ends it at once with success.
 */
#include "client/call_command.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include "base/address.hpp"
#include "base/json_reader.hpp"
#include "base/text.hpp"

namespace adapter {

namespace {

// Longer than any call needs, and short enough that the milliseconds fit every clock type.
constexpr double k_max_timeout_seconds = 1e6;

// Only judges the address; the caller stores the text as typed. A literal socket address is
// accepted first, and anything else must split into a host name and a port.
Result<void> check_address(std::string_view address) {
  if (parse_socket_address(address)) return {};
  Result<HostAndPort> named = split_host_and_port(address);
  // ":8787" splits without an error, so the empty host is turned into a failure here and shares
  // the message below.
  if (named && named->host.empty()) named = fail("no host");
  if (!named) {
    return fail("invalid --addr " + std::string(address) + ": " + named.error() +
                " (give HOST:PORT, the address vexa_adapter listens on, such as 127.0.0.1:8787)");
  }
  return {};
}

// Takes fractions and rounds up to whole milliseconds: "2.5" gives 2500 ms and "0.0001" gives 1
// ms, so an accepted timeout never becomes zero.
Result<std::chrono::milliseconds> parse_timeout(std::string_view text) {
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // from_chars stops at the first character it cannot use, so comparing `end` is what refuses
  // "5s". It also reads "inf" and "nan", and a NaN would pass both range comparisons, hence
  // isfinite.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
      seconds <= 0 || seconds > k_max_timeout_seconds) {
    return fail("invalid --timeout " + std::string(text) +
                ": expected a number of seconds above 0");
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

}  // namespace

// Splits at the first '=' only, so "eq=a=b" has the value "a=b", and "colon=a:=b" is a text
// because no colon stands before its first '='.
Result<PayloadMember> parse_payload_member(std::string_view argument) {
  const std::size_t equals = argument.find('=');
  if (equals == std::string_view::npos) {
    return fail("unexpected argument " + std::string(argument) +
                " (payload members are KEY=TEXT or KEY:=JSON)");
  }
  // KEY:=JSON only when the colon stands right before the first '='; a key cannot hold '='.
  const bool is_json = equals > 0 && argument[equals - 1] == ':';
  // In "depth:=3" the '=' is at 6 and the colon at 5, so the key is the first five characters and
  // the value starts at 7.
  const std::string_view key = argument.substr(0, is_json ? equals - 1 : equals);
  const std::string_view value = argument.substr(equals + 1);
  // Catches both "=1" and ":=1", where nothing is left before the separator.
  if (key.empty()) return fail("payload member without a name: " + std::string(argument));
  // The value is not looked at: path=2024 stays a text, and "empty=" gives an empty one.
  if (!is_json) return PayloadMember{std::string(key), JsonValue(value)};
  Result<JsonValue> json = decode_json(value);
  if (!json) {
    return fail("invalid JSON in " + std::string(argument) + ": " + json.error() +
                " (KEY=TEXT sends a text as it is)");
  }
  return PayloadMember{std::string(key), std::move(*json)};
}

// Options may stand before, between or after the action and its members. When an option with a
// value is repeated, the last one counts.
Result<CallCommand> parse_call_command(const std::vector<std::string_view>& args,
                                       const char* address_variable) {
  CallCommand command;
  // Set before the loop so that --addr can overwrite it.
  command.settings.address = listen_address(address_variable);
  // Empty means that --payload was not given; an empty text given with it is still decoded, and
  // refused.
  std::optional<std::string> payload_text;
  std::vector<std::string_view> members;
  bool has_action = false;
  bool options_ended = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Comes before any other use of the argument, since the failure texts below quote it. The
    // lossy form keeps this text valid UTF-8.
    if (!is_valid_utf8(arg)) return fail("argument is not valid UTF-8: " + to_lossy_utf8(arg));
    if (!options_ended && arg.starts_with("-")) {
      if (arg == "--") {
        // From here on an argument that starts with '-' is an action or a member.
        options_ended = true;
        continue;
      }
      if (arg == "-h" || arg == "--help") {
        // What follows is not read, so `repo.map --help --bogus` still shows the help.
        command.kind = CallCommand::Kind::help;
        return command;
      }
      if (arg == "--raw") {
        command.output = OutputForm::raw;
        continue;
      }
      // Options with a value take it as the next argument or after '='.
      const std::size_t equals = arg.find('=');
      const std::string_view name = arg.substr(0, equals);
      // Tested before a value is fetched, so an unknown last option is reported as unknown, not as
      // lacking a value. "--raw=1" ends here too, because only the bare form is matched above.
      if (name != "--addr" && name != "--timeout" && name != "--payload") {
        return fail("unknown option " + std::string(name) + " (see vexa_call --help)");
      }
      std::string_view value;
      if (equals != std::string_view::npos) {
        value = arg.substr(equals + 1);
      } else if (i + 1 < args.size()) {
        // Takes the next argument even if it starts with '-'. The loop then skips it, so its UTF-8
        // check has to be made here.
        value = args[++i];
        if (!is_valid_utf8(value)) {
          return fail("argument is not valid UTF-8: " + to_lossy_utf8(value));
        }
      } else {
        return fail(std::string(name) + " needs a value");
      }
      if (name == "--addr") {
        if (Result<void> checked = check_address(value); !checked) return fail(checked.error());
        command.settings.address = std::string(value);
      } else if (name == "--timeout") {
        Result<std::chrono::milliseconds> timeout = parse_timeout(value);
        if (!timeout) return fail(std::move(timeout).error());
        command.settings.timeout = *timeout;
      } else {
        payload_text = std::string(value);
      }
      continue;
    }
    if (!has_action) {
      command.action = std::string(arg);
      has_action = true;
    } else {
      // Decoded after the loop, when it is known whether mcp or --payload rules members out.
      members.push_back(arg);
    }
  }

  if (!has_action) return fail("no action given (see vexa_call --help)");
  if (command.action == "mcp") {
    // Tests that --payload was given, not what it holds, so even an explicit {} is refused for
    // mcp.
    if (payload_text || !members.empty() || command.output == OutputForm::raw) {
      return fail("mcp takes only --addr and --timeout");
    }
    command.kind = CallCommand::Kind::mcp;
    return command;
  }
  if (payload_text && !members.empty()) {
    return fail(
        "give the payload either with --payload or as KEY=TEXT and KEY:=JSON members, not both");
  }
  if (payload_text) {
    Result<JsonValue> payload = decode_json(*payload_text);
    if (!payload) return fail("invalid --payload JSON: " + payload.error());
    // Replaces the default {} whole. The value need not be an object: [1] is passed on as it is.
    command.payload = std::move(*payload);
  }
  for (const std::string_view argument : members) {
    Result<PayloadMember> member = parse_payload_member(argument);
    // The text and JSON forms share one set of keys, so path=a followed by path:="b" counts as a
    // repeat.
    if (!member) return std::move(member).failure();
    // The service would keep the last one silently; two values for one key are a typing slip.
    if (command.payload.find(member->key) != nullptr) {
      return fail("payload member " + member->key + " is given twice");
    }
    command.payload.set(member->key, std::move(member->value));
  }
  return command;
}

// The raw string needs its `help` delimiter because the examples contain `)"`, which would end a
// plain one. The default address and timeout are only quoted in this text, so they have to be
// changed here along with the code.
std::string_view call_help_text() {
  return R"help(Usage: vexa_call [--addr HOST:PORT] [--timeout SECONDS] [--raw] ACTION
                 [--payload JSON | KEY=TEXT ... KEY:=JSON ...]
       vexa_call [--addr HOST:PORT] [--timeout SECONDS] mcp
       vexa_call --help

Sends one request envelope to vexa_adapter and prints the answer.

ACTION is one of system.health, system.warmup, repo.map, symbol.lookup,
symbol.lookup.static, symbol.resolve, graph.calls and patch.apply, or an extension
action of the service (code.*, which GET /extensions lists); it is sent as it is.

The payload is a JSON object, given whole with --payload or one member per argument:
  KEY=TEXT    the member is the text after '=', always a text: path=2024 sends "2024"
  KEY:=JSON   the member is the JSON after ':=': depth:=3 sends the number 3,
              flag:=true the boolean true, 'blocks:=[{"search":"a"}]' an array
A key may be given once. With neither, the payload is {}.

Options:
  --addr HOST:PORT   the service's address: a literal address (127.0.0.1:8787,
                     [::1]:8787) or a host name and port (localhost:8787); by default
                     $VEXA_ADAPTER_ADDR, else 127.0.0.1:8787
  --timeout SECONDS  give up when connecting and answering take longer (default 120)
  --raw              print the answer line exactly as received, also on a terminal
  --payload JSON     the whole payload as one JSON text
  -h, --help         print this text

The answer goes to standard output as it came: indented with sorted keys on a terminal,
the raw line otherwise. Standard error gets the rest, each line after "vexa_call: ":
a failure, or an error answer's code and message, then what to do next; and what the
answer leaves unsaid: the nearest names of the service's actions for one it does not
have, payload members the action does not read ("ignored: KEY"), patch blocks past the
first.

Exit status: 0 when the answer's status is "ok", 1 when it is "error", 2 when the service
cannot be reached, does not answer in time or answers something malformed, and when the
command line is wrong (then nothing is sent).

  vexa_call mcp

serves the repository as MCP tools for coding agents (system_health, system_warmup,
repo_map, find_symbol, edit_files, undo_edit) on standard input and output, JSON-RPC 2.0
with one message per line. Every answer fits a budget (max_bytes, 64 KiB by default, for
its text and its structured content each), every path in and out is absolute; see
docs/agents.md. Logs go to standard error.

Examples:
  vexa_call system.health
  vexa_call system.warmup project_root=/home/me/project
  vexa_call symbol.lookup path=/home/me/project symbol=Main
  vexa_call graph.calls symbol=Main depth:=3
  vexa_call patch.apply target=/home/me/project/src/Main.java \
      'search_replace_blocks:=[{"search":"old()","replace":"renamed()"}]'
  vexa_call code.edit dry_run:=true \
      'edits:=[{"file":"/home/me/project/src/Main.java",
                "search":"old()","replace":"renamed()"}]'
)help";
}

}  // namespace adapter
