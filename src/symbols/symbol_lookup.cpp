#include "symbols/symbol_lookup.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/lowest_index.hpp"
#include "base/text.hpp"
#include "files/index_sources.hpp"
#include "index/file_scan.hpp"

namespace adapter {

namespace {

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

}  // namespace

Result<std::optional<SymbolHit>> find_symbol(const WalkRoot& root, std::string_view symbol,
                                             WorkerPool& pool) {
  Result<SourceTree> tree = list_source_files(root, pool);
  if (!tree) return std::move(tree).failure();
  const std::vector<SourceFile>& files = tree->files();
  const bool searchable = is_possible_name(symbol);
  // Only the first failure and the first hit in walk order are kept, not a slot per file: a
  // lookup holds its tree's list and little more.
  LowestIndex first_failure;
  LowestIndex first_hit;
  std::mutex found_mutex;  // guards failure and hit
  std::optional<std::pair<std::size_t, std::string>> failure;
  std::optional<std::pair<std::size_t, SymbolHit>> hit;
  pool.parallel_for(files.size(), [&](std::size_t i) {
    // A failure anywhere is the answer; after the first one nothing can change it.
    if (!first_failure.may_matter(i)) return;
    Result<std::optional<SourceText>> text = read_source_file(*tree, files[i]);
    if (!text) {
      first_failure.record(i);
      const std::lock_guard lock(found_mutex);
      if (!failure || i < failure->first) failure.emplace(i, std::move(text).error());
      return;
    }
    // Later files are still read for their failures, but an earlier hit already wins.
    if (!*text || !searchable || !first_hit.may_matter(i)) return;
    const std::optional<DeclarationMatch> match = find_declaration((*text)->text(), symbol);
    if (!match) return;
    first_hit.record(i);
    SymbolHit found{std::string(symbol), to_lossy_utf8(files[i].relative), match->line,
                    std::string(match->signature), match->is_class ? "class" : "method"};
    const std::lock_guard lock(found_mutex);
    if (!hit || i < hit->first) hit.emplace(i, std::move(found));
  });
  if (failure) return fail(std::move(failure->second));
  if (hit) return std::move(hit->second);
  return std::optional<SymbolHit>();
}

}  // namespace adapter
