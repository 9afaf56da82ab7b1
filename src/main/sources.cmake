# main.cpp is the executable's alone; the listener is library code.
list(APPEND ADAPTER_SOURCES
  src/main/command_line.cpp
  src/main/connection_services.cpp
  src/main/listener.cpp
  src/main/output_lines.cpp
  src/main/settings.cpp)
list(APPEND ADAPTER_TEST_SOURCES
  src/main/listener_test.cpp
  src/main/output_lines_test.cpp
  src/main/settings_test.cpp)
