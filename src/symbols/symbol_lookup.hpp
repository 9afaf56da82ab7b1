#pragma once

// symbols: where a name is declared, searched over the static index; plain values in, a Result
// out. It uses index, files and base.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/worker_pool.hpp"
#include "index/static_index.hpp"

namespace adapter {

struct SymbolHit {
  std::string symbol;
  std::string file;  // the path as the index holds it
  std::uint64_t line = 0;
  std::string signature;
  std::string kind;  // "class" or "method"
};

// The declaration that a search of the static index of `root` by exact name finds first: files
// in index order, in each the first class-like entry of that name, else the first method.
// Nothing when no entry has the name; the build's error when it would fail. Every selected file
// is still read and checked, but only lines holding the name are matched, and no file after
// the one that holds the answer.
Result<std::optional<SymbolHit>> find_symbol(const WalkRoot& root, std::string_view symbol,
                                             WorkerPool& pool);

}  // namespace adapter
