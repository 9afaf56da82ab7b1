# The client's own library; main.cpp is the executable's alone. Nothing of this is in the
# service.
list(APPEND ADAPTER_SOURCES
  src/client/call_command.cpp
  src/client/indented_json.cpp
  src/client/mcp_server.cpp
  src/client/service_call.cpp
  src/client/vexa_call.cpp)
list(APPEND ADAPTER_TEST_SOURCES
  src/client/call_command_test.cpp
  src/client/indented_json_test.cpp
  src/client/mcp_server_test.cpp)
