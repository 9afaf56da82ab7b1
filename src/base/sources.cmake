list(APPEND ADAPTER_SOURCES
  src/base/json.cpp
  src/base/os_error.cpp
  src/base/text.cpp)
list(APPEND ADAPTER_TEST_SOURCES
  src/base/json_test.cpp
  src/base/os_error_test.cpp
  src/base/text_test.cpp)
list(APPEND ADAPTER_SOURCES
  src/base/unicode_tables.cpp
  src/base/worker_pool.cpp)
list(APPEND ADAPTER_TEST_SOURCES
  src/base/worker_pool_test.cpp)
