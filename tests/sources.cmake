list(APPEND ADAPTER_TEST_SOURCES
  tests/support/loopback_client.cpp
  tests/support/scratch_dir.cpp
  tests/support/service_process.cpp
  tests/integration/dispatch_test.cpp
  tests/integration/envelope_test.cpp
  tests/integration/listener_test.cpp
  tests/integration/patch_test.cpp
  tests/integration/runtime_test.cpp
  tests/integration/transport_test.cpp
  tests/integration/warmup_test.cpp)
