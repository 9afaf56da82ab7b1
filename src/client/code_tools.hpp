#pragma once

#include "base/json.hpp"
#include "client/mcp_tools.hpp"

namespace adapter {

// The tools that read code through the service's syntax engine (the code.* actions that read):
// each an input schema, an output schema and its run. They rest on syntax, not types: a call or
// a reference is known by its name.

JsonValue symbol_arguments();
JsonValue symbol_output();
ToolOutcome symbols_tool(ToolSession& session, const JsonValue& arguments, CallControl& control);

JsonValue references_arguments();
JsonValue references_output();
ToolOutcome references_tool(ToolSession& session, const JsonValue& arguments, CallControl& control);

JsonValue calls_arguments();
JsonValue calls_output();
ToolOutcome calls_tool(ToolSession& session, const JsonValue& arguments, CallControl& control);

JsonValue subtypes_arguments();
JsonValue subtypes_output();
ToolOutcome subtypes_tool(ToolSession& session, const JsonValue& arguments, CallControl& control);

JsonValue read_arguments();
JsonValue read_output();
ToolOutcome read_tool(ToolSession& session, const JsonValue& arguments, CallControl& control);

JsonValue search_arguments();
JsonValue search_output();
ToolOutcome search_tool(ToolSession& session, const JsonValue& arguments, CallControl& control);

}  // namespace adapter
