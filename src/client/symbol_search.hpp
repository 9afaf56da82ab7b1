#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace adapter {

// Edit distance between two names, letter case ignored; gives up (returning a value above
// `bound`) once the distance must exceed `bound`.
std::size_t name_distance(std::string_view a, std::string_view b, std::size_t bound);

// Up to `count` distinct names nearest to the query by name_distance (nearer first, then shorter,
// then by name), none further than a few edits.
std::vector<std::string> nearest_names(std::span<const std::string> names, std::string_view query,
                                       std::size_t count);

// The parts of a query that matched nothing to ask the service's ranked search for again, to
// find the names it may have meant: a typo leaves one half of a name intact (priseOf: pris, eOf;
// bashMap: bas, hMap).
std::vector<std::string> probes_for_nearest(std::string_view query);

}  // namespace adapter
