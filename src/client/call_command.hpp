#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "client/service_call.hpp"

namespace adapter {

enum class OutputForm { automatic, raw };

// One vexa_call command line, parsed.
struct CallCommand {
  enum class Kind { call, mcp, help };
  Kind kind = Kind::call;
  CallSettings settings;
  std::string action;
  JsonValue payload = JsonValue::object();
  OutputForm output = OutputForm::automatic;
};

// Parses the arguments after the program name. `address_variable` is VEXA_ADAPTER_ADDR's value
// (nullptr when unset), the address unless --addr gives one. The failure texts are one line
// each, for standard error.
Result<CallCommand> parse_call_command(const std::vector<std::string_view>& args,
                                       const char* address_variable);

// One payload member from the command line: KEY=TEXT is always a text, KEY:=JSON the JSON
// value after ":=".
struct PayloadMember {
  std::string key;
  JsonValue value;
};
Result<PayloadMember> parse_payload_member(std::string_view argument);

std::string_view call_help_text();

}  // namespace adapter
