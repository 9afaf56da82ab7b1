/*
 * Runs one invocation of the program: it parses the command line, then prints the help, serves
 * MCP, or makes a single call. In a single call the answer goes to standard output, while its
 * error summary, the hints and any failure go to standard error, so the output can be piped as it
 * is. Hints may need further requests to the service, so they are worked out only once the answer
 * is written.
 */
#include "client/vexa_call.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/call_command.hpp"
#include "client/call_hints.hpp"
#include "client/indented_json.hpp"
#include "client/mcp_server.hpp"
#include "client/service_call.hpp"
#include "envelope/error_catalog.hpp"

namespace adapter {

namespace {

constexpr int k_exit_ok = 0;
constexpr int k_exit_error_answer = 1;
constexpr int k_exit_failure = 2;

void write_out(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  // Flushed at once, so that a reader has the answer before the requests for hints begin, which
  // can take seconds.
  std::fflush(stream);
}

void report(std::string_view text) { write_out(stderr, "vexa_call: " + std::string(text) + "\n"); }

// Discovery for a hint is an aside: it may not hold the program long after its answer.
constexpr std::chrono::milliseconds k_discovery_timeout = std::chrono::seconds(5);

// The action names of one discovery document; none when the service does not have it (an
// older service answers 404 for /extensions) or cannot be asked.
std::vector<std::string> listed_actions(const CallSettings& settings, std::string_view target) {
  CallSettings quick = settings;
  // The shorter of the two holds: a call timeout of 2 s stays 2 s, one of 60 s becomes 5 s. It is
  // set on a copy, which leaves the caller's settings as they were.
  quick.timeout = std::min(settings.timeout, k_discovery_timeout);
  Result<DiscoveryAnswer> document = fetch_discovery(quick, target);
  if (!document || document->status != 200) return {};
  return action_names_of(document->body);
}

// What the answer leaves unsaid, for standard error after it.
std::vector<std::string> hints_after(const CallSettings& settings, const RequestEnvelope& request,
                                     const ServiceAnswer& answer) {
  if (!answer.is_ok() && answer.error_code() == errors::k_route_failed.code) {
    std::vector<std::string> names = listed_actions(settings, "/methods");
    // Extensions are asked for only when the first listing gave names, so a service that does not
    // respond costs one discovery timeout, not two.
    if (!names.empty()) {
      const std::vector<std::string> extensions = listed_actions(settings, "/extensions");
      names.insert(names.end(), extensions.begin(), extensions.end());
    }
    return {unknown_action_hint(request.action, names)};
  }
  EditAction code_edit = EditAction::not_offered;
  // The service is asked about code.edit only when the payload has extra patch blocks; other
  // requests get their hints without another round trip.
  if (has_extra_patch_blocks(request.action, request.payload)) {
    const std::vector<std::string> extensions = listed_actions(settings, "/extensions");
    if (std::find(extensions.begin(), extensions.end(), "code.edit") != extensions.end()) {
      code_edit = EditAction::offered;
    }
  }
  // Payload hints are given after an ok answer too; the next step is added only after an error.
  std::vector<std::string> hints = payload_hints(request.action, request.payload, code_edit);
  if (!answer.is_ok()) {
    if (std::optional<std::string> next = next_step_after_error(answer, request.payload)) {
      hints.push_back("next: " + *next);
    }
  }
  return hints;
}

}  // namespace

int run_vexa_call(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  Result<CallCommand> command = parse_call_command(args, std::getenv("VEXA_ADAPTER_ADDR"));
  if (!command) {
    report(command.error());
    return k_exit_failure;
  }
  switch (command->kind) {
    case CallCommand::Kind::help:
      write_out(stdout, call_help_text());
      return k_exit_ok;
    case CallCommand::Kind::mcp:
      return run_mcp_server(command->settings, STDIN_FILENO, STDOUT_FILENO) == 0 ? k_exit_ok
                                                                                 : k_exit_failure;
    case CallCommand::Kind::call:
      break;
  }

  // The payload is moved out of the command, whose settings and output form are still read below.
  // The request is kept in a variable because the hints look at its action and payload.
  const RequestEnvelope request = make_call_request(command->action, std::move(command->payload));
  Result<ServiceAnswer> answer = call_service(command->settings, request);
  if (!answer) {
    report(answer.error());
    if (std::optional<std::string> next =
            next_step_after_failure(call_failure_kind(answer.error()))) {
      report("next: " + *next);
    }
    return k_exit_failure;
  }
  // Only a person at a terminal gets the indented form, which needs the whole tree.
  std::string out;
  if (command->output == OutputForm::automatic && ::isatty(STDOUT_FILENO) == 1) {
    if (Result<JsonValue> envelope = answer->envelope()) write_indented(*envelope, out);
  }
  // Still empty when standard output is no terminal, another form was chosen, or the envelope
  // could not be had as a tree; the answer's own line is printed then.
  if (out.empty()) out = answer->line();
  out.push_back('\n');
  write_out(stdout, out);
  if (!answer->is_ok()) report(answer->error_summary());
  for (const std::string& hint : hints_after(command->settings, request, *answer)) report(hint);
  // Hints do not change the status: an ok answer followed by hints still exits with 0.
  return answer->is_ok() ? k_exit_ok : k_exit_error_answer;
}

}  // namespace adapter
