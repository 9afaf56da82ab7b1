// The syntax engine's view of Java files in the TSV that tests/tools/SyntaxOracle.java prints,
// for bench/syntax_vs_compiler.sh to hold against the compiler's:
//
//   syntax_dump [--threads N] FILE... | @LIST     one path a line in LIST
//
// One line per declaration, "PATH<TAB>LINE<TAB>GROUP<TAB>NAME" (GROUP type, method or field),
// and per call and creation site, "PATH<TAB>LINE<TAB>call|new". Files are scanned on N threads
// (default: all), and printed in the order given. With --time, prints instead how long reading
// and scanning every file took, and how many declarations and sites it found.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = std::thread::hardware_concurrency();
  bool timing = false;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      threads = static_cast<unsigned>(std::stoul(argv[++i]));
    } else if (arg == "--time") {
      timing = true;
    } else if (arg.starts_with("@")) {
      std::ifstream list(arg.substr(1));
      for (std::string line; std::getline(list, line);) {
        if (!line.empty()) paths.push_back(line);
      }
    } else {
      paths.push_back(arg);
    }
  }
  if (threads == 0) threads = 1;
  std::vector<std::string> outputs(paths.size());
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> declarations{0};
  std::atomic<std::uint64_t> sites{0};
  std::atomic<bool> failed{false};
  const auto started = std::chrono::steady_clock::now();
  auto work = [&] {
    std::string text;
    for (std::size_t i = next++; i < paths.size(); i = next++) {
      if (!read_file(paths[i], text)) {
        failed = true;
        continue;
      }
      adapter::JavaOutline outline = adapter::java_outline(text);
      declarations += outline.declarations.size();
      sites += outline.calls.size();
      if (timing) continue;
      std::string& out = outputs[i];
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
    std::printf("%zu files, %llu declarations, %llu call and new sites in %.1f ms on %u threads\n",
                paths.size(), static_cast<unsigned long long>(declarations.load()),
                static_cast<unsigned long long>(sites.load()), seconds * 1000, threads);
  } else {
    for (const std::string& out : outputs) std::fwrite(out.data(), 1, out.size(), stdout);
  }
  if (failed) std::fprintf(stderr, "syntax_dump: some files could not be read\n");
  return failed ? 1 : 0;
}
