list(APPEND ADAPTER_SOURCES
  src/files/beneath.cpp
  src/files/directory_chain.cpp
  src/files/directory_listing.cpp
  src/files/index_sources.cpp
  src/files/line_page.cpp
  src/files/listing_memory.cpp
  src/files/source_names.cpp
  src/files/source_scan.cpp
  src/files/warmup_sources.cpp)
list(APPEND ADAPTER_TEST_SOURCES
  src/files/beneath_test.cpp
  src/files/directory_chain_test.cpp
  src/files/index_sources_test.cpp
  src/files/line_page_test.cpp
  src/files/listing_memory_test.cpp
  src/files/source_names_test.cpp
  src/files/source_scan_test.cpp
  src/files/warmup_sources_test.cpp)
