/*
 * Ranks known names by how few edits separate them from a query, and cuts a query into shorter
 * pieces to search with. nearest_names measures candidates with name_distance and keeps a short
 * sorted list, tightening the bound once it is full. Names are compared byte by byte, with case
 * folded for A to Z alone.
 */
#include "client/symbol_search.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

namespace adapter {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::size_t name_distance(std::string_view a, std::string_view b, std::size_t bound) {
  const std::size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  // Each edit changes the length by at most one, so the gap is a lower limit on the distance.
  if (gap > bound) return bound + 1;
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // One row stands for the whole table: diagonal keeps what row[j - 1] held before this pass
    // overwrote it.
    std::size_t diagonal = row[0];
    row[0] = i;
    std::size_t smallest = row[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min(
          {row[j] + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
      diagonal = above;
      smallest = std::min(smallest, row[j]);
    }
    // The smallest value of a row never falls in later rows, so the result cannot come back within
    // the bound.
    if (smallest > bound) return bound + 1;
  }
  return row[b.size()];
}

std::vector<std::string> nearest_names(std::span<const std::string> names, std::string_view query,
                                       std::size_t count) {
  // A name that differs in more than half of the query is no suggestion (x for priseOf), and the
  // bound keeps each comparison short whatever the query.
  std::size_t bound = std::clamp<std::size_t>((query.size() + 1) / 2, 2, 6);
  std::vector<std::pair<std::size_t, std::string_view>> nearest;
  const auto before = [](const auto& a, const auto& b) {
    return std::forward_as_tuple(a.first, a.second.size(), a.second) <
           std::forward_as_tuple(b.first, b.second.size(), b.second);
  };
  for (const std::string& name : names) {
    if (std::any_of(nearest.begin(), nearest.end(),
                    [&](const auto& kept) { return kept.second == name; })) {
      continue;
    }
    const std::size_t distance = name_distance(name, query, bound);
    if (distance > bound) continue;
    nearest.emplace_back(distance, name);
    std::sort(nearest.begin(), nearest.end(), before);
    if (nearest.size() > count) nearest.pop_back();
    // Once the list is full, a name further than its last entry cannot enter; an equal distance
    // still passes, since a shorter name wins the tie.
    if (nearest.size() == count) bound = nearest.back().first;
  }
  std::vector<std::string> out;
  for (const auto& [distance, name] : nearest) out.emplace_back(name);
  return out;
}

std::vector<std::string> probes_for_nearest(std::string_view query) {
  if (query.size() < 4) return {std::string(query.substr(0, 1))};
  const std::size_t half = query.size() / 2;
  return {std::string(query.substr(0, half)), std::string(query.substr(half))};
}

}  // namespace adapter
