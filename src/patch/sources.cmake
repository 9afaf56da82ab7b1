list(APPEND ADAPTER_SOURCES
  src/patch/file_swap.cpp
  src/patch/search_replace.cpp)
list(APPEND ADAPTER_TEST_SOURCES
  src/patch/search_replace_test.cpp)
