list(APPEND ADAPTER_SOURCES
  src/patch/edit_journal.cpp
  src/patch/edit_match.cpp
  src/patch/edit_transaction.cpp
  src/patch/file_swap.cpp
  src/patch/unified_diff.cpp
  src/patch/search_replace.cpp)
list(APPEND ADAPTER_TEST_SOURCES
  src/patch/edit_match_test.cpp
  src/patch/edit_transaction_test.cpp
  src/patch/search_replace_test.cpp
  src/patch/unified_diff_test.cpp)
