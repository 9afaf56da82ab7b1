list(APPEND ADAPTER_TEST_SOURCES
  tests/support/command_runner.cpp
  tests/support/loopback_client.cpp
  tests/support/scratch_dir.cpp
  tests/support/service_process.cpp
  tests/support/skip_labels.cpp
  tests/integration/confinement_test.cpp
  tests/integration/dispatch_test.cpp
  tests/integration/envelope_test.cpp
  tests/integration/fault_test.cpp
  tests/integration/index_test.cpp
  tests/integration/listener_test.cpp
  tests/integration/patch_test.cpp
  tests/integration/protocol_doc_test.cpp
  tests/integration/runtime_test.cpp
  tests/integration/transport_test.cpp
  tests/integration/vexa_call_test.cpp
  tests/integration/warmup_test.cpp)
