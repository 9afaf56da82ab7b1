list(APPEND ADAPTER_SOURCES
  src/transport/connection.cpp
  src/transport/line_reader.cpp)
list(APPEND ADAPTER_TEST_SOURCES
  src/transport/connection_test.cpp
  src/transport/line_reader_test.cpp)
