// Google Benchmark of the Java syntax engine over a tree of Java files held in memory (read once
// before timing), one thread per benchmark thread, each thread taking every file:
//
//   VEXA_BENCH_JAVA_TREE=DIR build/bench/bench/syntax_bench [--benchmark_...]
//
// bytes_per_second is per thread. Lex: the lexer alone (Unicode escapes translated, every token
// taken, comments included); Declarations: java_declarations; Outline: declarations and every
// call and creation site; References: java_references of a name that occurs in some files.
// bench/syntax_vs_compiler.sh unpacks the JDK's sources and runs it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "syntax/java_lexer.hpp"
#include "syntax/java_syntax.hpp"

namespace {

const std::vector<std::string>& tree_texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    const char* root = std::getenv("VEXA_BENCH_JAVA_TREE");
    if (root == nullptr) return out;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
      if (it->path().extension() != ".java") continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      out.push_back(text.str());
    }
    return out;
  }();
  return texts;
}

std::size_t total_bytes() {
  std::size_t bytes = 0;
  for (const std::string& text : tree_texts()) bytes += text.size();
  return bytes;
}

template <typename Scan>
void over_tree(benchmark::State& state, Scan scan) {
  if (tree_texts().empty()) {
    state.SkipWithError("set VEXA_BENCH_JAVA_TREE to a directory of Java files");
    return;
  }
  std::uint64_t found = 0;
  for (auto _ : state) {
    for (const std::string& text : tree_texts()) found += scan(text);
  }
  benchmark::DoNotOptimize(found);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
  state.counters["files"] = static_cast<double>(tree_texts().size());
}

void Lex(benchmark::State& state) {
  over_tree(state, [](const std::string& text) {
    const adapter::JavaSource source(text);
    adapter::JavaLexer lexer(source.text());
    adapter::JavaToken token;
    std::uint64_t tokens = 0;
    for (lexer.next(token); token.kind != adapter::JavaTokenKind::end; lexer.next(token)) ++tokens;
    return tokens;
  });
}

void Declarations(benchmark::State& state) {
  over_tree(state, [](const std::string& text) { return adapter::java_declarations(text).size(); });
}

void Outline(benchmark::State& state) {
  over_tree(state, [](const std::string& text) {
    const adapter::JavaOutline outline = adapter::java_outline(text);
    return outline.declarations.size() + outline.calls.size();
  });
}

void References(benchmark::State& state) {
  over_tree(state, [](const std::string& text) {
    return adapter::java_references(text, "putVal").size();
  });
}

BENCHMARK(Lex)->ThreadRange(1, 8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Declarations)->ThreadRange(1, 8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Outline)->Threads(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(References)->Threads(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
