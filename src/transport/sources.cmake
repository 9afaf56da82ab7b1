list(APPEND ADAPTER_SOURCES
  src/transport/answer_writer.cpp
  src/transport/connection.cpp
  src/transport/event_loop.cpp
  src/transport/line_reader.cpp
  src/transport/mapped_storage.cpp)
list(APPEND ADAPTER_TEST_SOURCES
  src/transport/connection_test.cpp
  src/transport/line_reader_test.cpp
  src/transport/readable_wait_test.cpp)
