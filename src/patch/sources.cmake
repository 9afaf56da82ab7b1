list(APPEND ADAPTER_SOURCES
  src/patch/search_replace.cpp)
# The handler's test sits beside the handler in dispatch; it is listed here with the rest of the
# patch work.
list(APPEND ADAPTER_TEST_SOURCES
  src/dispatch/patch_action_test.cpp
  src/patch/search_replace_test.cpp)
