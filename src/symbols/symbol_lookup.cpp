#include "symbols/symbol_lookup.hpp"

#include <atomic>
#include <limits>
#include <vector>

#include "base/text.hpp"
#include "index/file_scan.hpp"
#include "index/source_files.hpp"

namespace adapter {

namespace {

constexpr std::size_t k_none = std::numeric_limits<std::size_t>::max();

// A declared name is an ASCII identifier; any other text can be checked for, never found.
bool is_possible_name(std::string_view symbol) {
  if (symbol.empty()) return false;
  for (std::size_t i = 0; i < symbol.size(); ++i) {
    const char c = symbol[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

void lower_to(std::atomic<std::size_t>& first, std::size_t i) {
  std::size_t seen = first.load(std::memory_order_relaxed);
  while (i < seen && !first.compare_exchange_weak(seen, i)) {
  }
}

}  // namespace

Result<std::optional<SymbolHit>> find_symbol(const std::string& root, std::string_view symbol,
                                             const LinkCheck& admits_link, WorkerPool& pool) {
  const std::vector<SourceFile> files = list_source_files(root, pool);
  const bool searchable = is_possible_name(symbol);
  std::vector<std::optional<std::string>> failures(files.size());
  std::vector<std::optional<SymbolHit>> hits(files.size());
  std::atomic<std::size_t> first_failure{k_none};
  std::atomic<std::size_t> first_hit{k_none};
  pool.parallel_for(files.size(), [&](std::size_t i) {
    // A failure anywhere is the answer; after the first one nothing can change it.
    if (i > first_failure.load(std::memory_order_relaxed)) return;
    const std::string path = source_path(root, files[i]);
    if (files[i].needs_stat && admits_link && !admits_link(path)) return;
    Result<std::optional<std::string_view>> text =
        thread_source_reader().read(path, files[i].needs_stat);
    if (!text) {
      failures[i] = std::move(text).error();
      lower_to(first_failure, i);
      return;
    }
    // Later files are still read for their failures, but an earlier hit already wins.
    if (!*text || !searchable || i > first_hit.load(std::memory_order_relaxed)) return;
    const std::optional<DeclarationMatch> match = find_declaration(**text, symbol);
    if (!match) return;
    hits[i] = SymbolHit{std::string(symbol), to_lossy_utf8(files[i].relative), match->line,
                        std::string(match->signature), match->is_class ? "class" : "method"};
    lower_to(first_hit, i);
  });
  if (const std::size_t failed = first_failure.load(); failed != k_none) {
    return fail(std::move(*failures[failed]));
  }
  if (const std::size_t hit = first_hit.load(); hit != k_none) return std::move(hits[hit]);
  return std::optional<SymbolHit>();
}

}  // namespace adapter
