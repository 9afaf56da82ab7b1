#pragma once

#include <span>

#include "base/unicode_tables.hpp"

namespace adapter {

// Sorted, disjoint ranges beyond ASCII (tools/gen_java_identifier_tables.py): the characters
// that may start a Java identifier, and those that may continue one.
std::span<const CodePointRange> java_identifier_start_ranges();
std::span<const CodePointRange> java_identifier_part_ranges();

}  // namespace adapter
