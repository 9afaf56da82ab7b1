list(APPEND ADAPTER_SOURCES
  src/warmup/registry.cpp)
list(APPEND ADAPTER_TEST_SOURCES
  src/warmup/registry_test.cpp)
