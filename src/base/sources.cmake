list(APPEND ADAPTER_SOURCES
  src/base/address.cpp
  src/base/json.cpp
  src/base/json_reader.cpp
  src/base/json_writer.cpp
  src/base/memory_budget.cpp
  src/base/os_error.cpp
  src/base/text.cpp
  src/base/unicode_tables.cpp
  src/base/worker_pool.cpp)
list(APPEND ADAPTER_TEST_SOURCES
  src/base/address_test.cpp
  src/base/json_reader_test.cpp
  src/base/json_test.cpp
  src/base/json_writer_test.cpp
  src/base/lowest_index_test.cpp
  src/base/memory_budget_test.cpp
  src/base/os_error_test.cpp
  src/base/text_test.cpp
  src/base/worker_pool_test.cpp)
