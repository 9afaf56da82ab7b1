# The client's own library; main.cpp is the executable's alone. Nothing of this is in the
# service.
list(APPEND ADAPTER_SOURCES
  src/client/call_command.cpp
  src/client/call_hints.cpp
  src/client/code_tools.cpp
  src/client/cursor.cpp
  src/client/edit_view.cpp
  src/client/indented_json.cpp
  src/client/map_fetch.cpp
  src/client/map_scan.cpp
  src/client/map_view.cpp
  src/client/mcp_server.cpp
  src/client/mcp_tools.cpp
  src/client/message_lines.cpp
  src/client/project_root.cpp
  src/client/schema_check.cpp
  src/client/service_call.cpp
  src/client/symbol_search.cpp
  src/client/tool_errors.cpp
  src/client/tool_support.cpp
  src/client/vexa_call.cpp)
list(APPEND ADAPTER_TEST_SOURCES
  src/client/call_command_test.cpp
  src/client/call_hints_test.cpp
  src/client/edit_view_test.cpp
  src/client/indented_json_test.cpp
  src/client/map_scan_test.cpp
  src/client/map_view_test.cpp
  src/client/mcp_server_test.cpp
  src/client/message_lines_test.cpp
  src/client/symbol_search_test.cpp)
