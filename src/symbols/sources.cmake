list(APPEND ADAPTER_SOURCES
  src/symbols/symbol_lookup.cpp)
list(APPEND ADAPTER_TEST_SOURCES
  src/symbols/symbol_lookup_test.cpp)
