#include "symbols/symbol_lookup.hpp"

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
  std::vector<std::optional<std::string>> failures(files.size());
  std::vector<std::optional<SymbolHit>> hits(files.size());
  LowestIndex first_failure;
  LowestIndex first_hit;
  pool.parallel_for(files.size(), [&](std::size_t i) {
    // A failure anywhere is the answer; after the first one nothing can change it.
    if (!first_failure.may_matter(i)) return;
    Result<std::optional<SourceText>> text = read_source_file(*tree, files[i]);
    if (!text) {
      failures[i] = std::move(text).error();
      first_failure.record(i);
      return;
    }
    // Later files are still read for their failures, but an earlier hit already wins.
    if (!*text || !searchable || !first_hit.may_matter(i)) return;
    const std::optional<DeclarationMatch> match = find_declaration((*text)->text(), symbol);
    if (!match) return;
    hits[i] = SymbolHit{std::string(symbol), to_lossy_utf8(files[i].relative), match->line,
                        std::string(match->signature), match->is_class ? "class" : "method"};
    first_hit.record(i);
  });
  if (const std::optional<std::size_t> failed = first_failure.index()) {
    return fail(std::move(*failures[*failed]));
  }
  if (const std::optional<std::size_t> hit = first_hit.index()) return std::move(hits[*hit]);
  return std::optional<SymbolHit>();
}

}  // namespace adapter
