#pragma once

#include <cstddef>

#include "dispatch/service_state.hpp"
#include "envelope/request.hpp"
#include "envelope/response.hpp"

namespace adapter {

// The most text a code.read page holds unless the payload's max_bytes says less, and the most
// it may ask for.
inline constexpr std::size_t k_default_page_bytes = std::size_t{256} << 10;
inline constexpr std::size_t k_most_page_bytes = std::size_t{4} << 20;

// Answers "code.read": a page of one file's lines, {"end_line","lines","next","path",
// "start_column","start_line","total_lines"}, `next` saying where the rest of what was asked
// goes on when the page ended before it.
ResponseEnvelope handle_code_read(const ServiceState& service, RequestEnvelope&& request);

}  // namespace adapter
