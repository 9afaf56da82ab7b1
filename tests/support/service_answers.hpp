#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "client/service_call.hpp"

// Shared by the tests only; nothing in the library includes this.
namespace adapter::testing_support {

// The bridge's reading of `line`, the service's answer to a request "r", taken as the bridge
// takes one off its socket: in memory of malloc's, which the answer then owns.
inline ServiceAnswer service_answer_of(const std::string& line) {
  char* bytes = static_cast<char*>(std::malloc(line.size()));
  std::memcpy(bytes, line.data(), line.size());
  RequestEnvelope request;
  request.request_id = "r";
  Result<ServiceAnswer> answer = read_service_answer(
      std::unique_ptr<char, void (*)(void*)>(bytes, std::free), line.size(), request);
  EXPECT_TRUE(answer) << answer.error();
  return std::move(*answer);
}

}  // namespace adapter::testing_support
