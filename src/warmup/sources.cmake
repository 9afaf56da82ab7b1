list(APPEND ADAPTER_SOURCES
  src/warmup/registry.cpp)
list(APPEND ADAPTER_TEST_SOURCES
  src/warmup/registry_test.cpp
  # The warm-up handler's test; it lives beside the handler.
  src/dispatch/warmup_action_test.cpp)
