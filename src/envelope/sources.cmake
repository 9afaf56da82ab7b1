list(APPEND ADAPTER_SOURCES
  src/envelope/payload.cpp
  src/envelope/request.cpp
  src/envelope/response.cpp)
list(APPEND ADAPTER_TEST_SOURCES
  src/envelope/payload_test.cpp
  src/envelope/request_test.cpp
  src/envelope/response_test.cpp)
