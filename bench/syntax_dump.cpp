// Java files as the syntax engine (or today's index) sees them, in the TSV that
// tests/tools/SyntaxOracle.java prints, for bench/syntax_vs_compiler.sh to hold against the
// compiler's parser, and timed over a whole tree:
//
//   syntax_dump [--threads N] [--index] [--time [--declarations]] PATH...
//
// A PATH is a Java file, a directory (every *.java below it) or @LIST (one path a line). Prints
// one line per declaration, "PATH<TAB>LINE<TAB>GROUP<TAB>NAME" (GROUP type, method or field),
// and per call and creation site, "PATH<TAB>LINE<TAB>call|new", each file's lines together, in
// the order of the paths. --index: the declarations of the index's two line patterns instead
// (class-like ones as types, the rest as methods; no sites). --time: prints instead how long
// reading and scanning every file took on N threads (default: all), and what was found;
// --declarations times the declarations alone, without the call sites.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "index/file_scan.hpp"
#include "syntax/java_syntax.hpp"

namespace {

std::string group_of(adapter::JavaDeclarationKind kind) {
  using adapter::JavaDeclarationKind;
  if (adapter::is_type_kind(kind)) return "type";
  if (kind == JavaDeclarationKind::method || kind == JavaDeclarationKind::constructor) {
    return "method";
  }
  return "field";
}

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out = buffer.str();
  return true;
}

void add_paths(const std::string& arg, std::vector<std::string>& paths) {
  if (arg.starts_with("@")) {
    std::ifstream list(arg.substr(1));
    for (std::string line; std::getline(list, line);) {
      if (!line.empty()) paths.push_back(line);
    }
    return;
  }
  std::error_code error;
  if (!std::filesystem::is_directory(arg, error)) {
    paths.push_back(arg);
    return;
  }
  std::vector<std::string> found;
  for (auto it = std::filesystem::recursive_directory_iterator(arg, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->path().extension() == ".java" && it->is_regular_file(error)) {
      found.push_back(it->path().string());
    }
  }
  std::sort(found.begin(), found.end());
  paths.insert(paths.end(), found.begin(), found.end());
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = std::thread::hardware_concurrency();
  bool timing = false;
  bool declarations_only = false;
  bool index = false;
  std::vector<std::string> paths;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      threads = static_cast<unsigned>(std::stoul(argv[++i]));
    } else if (arg == "--time") {
      timing = true;
    } else if (arg == "--declarations") {
      declarations_only = true;
    } else if (arg == "--index") {
      index = true;
    } else {
      add_paths(arg, paths);
    }
  }
  if (threads == 0) threads = 1;
  std::vector<std::string> outputs(paths.size());
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> declarations{0};
  std::atomic<std::uint64_t> sites{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<bool> failed{false};
  auto work = [&] {
    std::string text;
    for (std::size_t i = next++; i < paths.size(); i = next++) {
      if (!read_file(paths[i], text)) {
        failed = true;
        continue;
      }
      bytes += text.size();
      std::string& out = outputs[i];
      if (index) {
        std::vector<adapter::MethodEntry> classes;
        std::vector<adapter::MethodEntry> methods;
        adapter::scan_declarations(text, classes, methods);
        declarations += classes.size() + methods.size();
        if (timing) continue;
        for (const auto& entry : classes) {
          out += paths[i] + "\t" + std::to_string(entry.line) + "\ttype\t" + entry.name + "\n";
        }
        for (const auto& entry : methods) {
          out += paths[i] + "\t" + std::to_string(entry.line) + "\tmethod\t" + entry.name + "\n";
        }
        continue;
      }
      if (declarations_only) {
        declarations += adapter::java_declarations(text).size();
        continue;
      }
      adapter::JavaOutline outline = adapter::java_outline(text);
      declarations += outline.declarations.size();
      sites += outline.calls.size();
      if (timing) continue;
      for (const adapter::JavaDeclaration& d : outline.declarations) {
        out += paths[i] + "\t" + std::to_string(d.line) + "\t" + group_of(d.kind) + "\t" + d.name +
               "\n";
      }
      for (const adapter::JavaCall& call : outline.calls) {
        out += paths[i] + "\t" + std::to_string(call.line) + "\t" +
               std::string(adapter::wire_name(call.kind)) + "\n";
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& thread : pool) thread.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (timing) {
    std::printf("%zu files, %.1f MB, %llu declarations, %llu call and new sites: %.1f ms on %u "
                "threads\n",
                paths.size(), static_cast<double>(bytes.load()) / 1e6,
                static_cast<unsigned long long>(declarations.load()),
                static_cast<unsigned long long>(sites.load()), seconds * 1000, threads);
  } else {
    for (const std::string& out : outputs) std::fwrite(out.data(), 1, out.size(), stdout);
  }
  if (failed) std::fprintf(stderr, "syntax_dump: some files could not be read\n");
  return failed ? 1 : 0;
}
