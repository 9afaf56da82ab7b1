# main.cpp is the executable's alone; the listener is library code.
list(APPEND ADAPTER_SOURCES
  src/main/listener.cpp
  src/main/runtime_settings.cpp)
list(APPEND ADAPTER_TEST_SOURCES
  src/main/listener_test.cpp
  src/main/runtime_settings_test.cpp)
