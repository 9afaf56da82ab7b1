list(APPEND ADAPTER_SOURCES
  src/syntax/java_identifier_tables.cpp
  src/syntax/java_lexer.cpp
  src/syntax/java_ranking.cpp
  src/syntax/java_search.cpp
  src/syntax/java_syntax.cpp)
list(APPEND ADAPTER_TEST_SOURCES
  src/syntax/java_lexer_test.cpp
  src/syntax/java_ranking_test.cpp
  src/syntax/java_search_test.cpp
  src/syntax/java_syntax_test.cpp)
