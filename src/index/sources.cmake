list(APPEND ADAPTER_SOURCES
  src/index/declaration_patterns.cpp
  src/index/file_scan.cpp
  src/index/static_index.cpp)
list(APPEND ADAPTER_TEST_SOURCES
  src/index/declaration_patterns_test.cpp
  src/index/static_index_test.cpp)
