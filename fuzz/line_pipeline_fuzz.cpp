// libFuzzer target for a whole connection: bytes in as a peer sends them, through the line
// reader, the HTTP refusals, discovery, decoding, routing and the encoder, answers out.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "connection_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzzing::ConnectionHarness harness;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzzing::check_outcome(input, harness.run(input));
  return 0;
}
