/*
 * Runs one command line to its end and turns the outcome into an exit status. Help and the MCP
 * server finish inside the switch; a single call goes on past it, sends its request and prints the
 * answer. Standard output carries the answer, while complaints and error summaries go to standard
 * error, so a script can read the one without the other.
 */
#include "client/vexa_call.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/call_command.hpp"
#include "client/indented_json.hpp"
#include "client/mcp_server.hpp"
#include "client/service_call.hpp"

namespace adapter {

namespace {

constexpr int k_exit_ok = 0;
constexpr int k_exit_error_answer = 1;
constexpr int k_exit_failure = 2;

void write_out(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void report(std::string_view text) { write_out(stderr, "vexa_call: " + std::string(text) + "\n"); }

}  // namespace

int run_vexa_call(int argc, char** argv) {
  // Skips the program name; argc must be at least 1, or the range would run backwards.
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

  Result<ServiceAnswer> answer = call_service(
      command->settings, make_call_request(command->action, std::move(command->payload)));
  if (!answer) {
    report(answer.error());
    return k_exit_failure;
  }
  // Only a person at a terminal gets the indented form, which needs the whole tree.
  std::string out;
  if (command->output == OutputForm::automatic && ::isatty(STDOUT_FILENO) == 1) {
    // An envelope that cannot be built leaves out empty, and the line is then printed as it came.
    if (Result<JsonValue> envelope = answer->envelope()) write_indented(*envelope, out);
  }
  if (out.empty()) out = answer->line();
  out.push_back('\n');
  write_out(stdout, out);
  if (answer->is_ok()) return k_exit_ok;
  // An error answer has already been printed in full on standard output; this adds its short form
  // on standard error.
  report(answer->error_summary());
  return k_exit_error_answer;
}

}  // namespace adapter
