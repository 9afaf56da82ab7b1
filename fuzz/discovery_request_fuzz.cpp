// libFuzzer target for the discovery request reader: every input follows "GET ", so it is read
// as a request line, header lines and the end of the head, and answered in HTTP or refused.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "connection_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzzing::ConnectionHarness harness;
  std::string input = "GET ";
  input.append(reinterpret_cast<const char*>(data), size);
  const fuzzing::ConnectionHarness::Outcome outcome = harness.run(input);
  fuzzing::check_outcome(input, outcome);
  if (outcome.failure.empty() && adapter::is_valid_utf8(input) &&
      !std::string_view(outcome.written).starts_with("HTTP/1.1 ")) {
    fuzzing::finding("a discovery request got no HTTP answer", input);
  }
  return 0;
}
