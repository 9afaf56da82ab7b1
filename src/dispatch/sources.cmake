list(APPEND ADAPTER_SOURCES
  src/dispatch/actions.cpp
  src/dispatch/confinement.cpp
  src/dispatch/discovery.cpp
  src/dispatch/edit_action.cpp
  src/dispatch/graph_calls_action.cpp
  src/dispatch/method_catalog.cpp
  src/dispatch/patch_action.cpp
  src/dispatch/pipeline.cpp
  src/dispatch/repo_map_action.cpp
  src/dispatch/router.cpp
  src/dispatch/symbol_action.cpp
  src/dispatch/warmup_action.cpp
  src/dispatch/warmup_gate.cpp)
list(APPEND ADAPTER_TEST_SOURCES
  src/dispatch/confinement_test.cpp
  src/dispatch/discovery_test.cpp
  src/dispatch/edit_action_test.cpp
  src/dispatch/graph_calls_action_test.cpp
  src/dispatch/method_catalog_test.cpp
  src/dispatch/patch_action_test.cpp
  src/dispatch/pipeline_test.cpp
  src/dispatch/repo_map_action_test.cpp
  src/dispatch/router_test.cpp
  src/dispatch/symbol_action_test.cpp
  src/dispatch/warmup_action_test.cpp)
