// Java files as the syntax engine (or today's index) sees them, in the TSV that
// tests/tools/SyntaxOracle.java prints, for bench/syntax_vs_compiler.sh to hold against the
// compiler's parser, and timed over a whole tree:
//
//   syntax_dump [--threads N] [--index] [--time [--declarations | --references NAME]] PATH...
//
// A PATH is a Java file, a directory (every *.java below it) or @LIST (one path a line). Prints
// one line per declaration, "PATH<TAB>LINE<TAB>GROUP<TAB>NAME" (GROUP type, method or field),
// and per call and creation site, "PATH<TAB>LINE<TAB>call|new", each file's lines together, in
// the order of the paths (a directory's files sorted). --index: the declarations of the index's two
// line patterns instead (class-like ones as types, the rest as methods; no sites). --time: prints
// instead how long reading and scanning every file took on N threads (default: all), and what was
// found;
// --declarations times the declarations alone, without the call sites, --references the
// occurrences of NAME alone.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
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

// Reads the whole file into `out`, reusing its storage.
bool read_file(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    ::close(fd);
    return false;
  }
  out.resize(static_cast<std::size_t>(status.st_size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::read(fd, out.data() + done, out.size() - done);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  out.resize(done);
  ::close(fd);
  return true;
}

// The *.java files below `roots`, listed on `threads` threads at once: each takes the next
// directory not yet listed, as a walk of a large tree on a pool does.
std::vector<std::string> walk(const std::vector<std::string>& roots, unsigned threads) {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::string> pending(roots.begin(), roots.end());
  std::size_t busy = 0;
  std::vector<std::string> found;
  auto work = [&] {
    std::vector<std::string> files;
    std::vector<std::string> directories;
    for (;;) {
      std::string directory;
      {
        std::unique_lock<std::mutex> held(lock);
        changed.wait(held, [&] { return !pending.empty() || busy == 0; });
        if (pending.empty()) return;
        directory = std::move(pending.front());
        pending.pop_front();
        ++busy;
      }
      files.clear();
      directories.clear();
      if (DIR* listing = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(listing)) {
          const std::string_view name = entry->d_name;
          if (name == "." || name == "..") continue;
          std::string path = directory + "/" + std::string(name);
          if (entry->d_type == DT_DIR) {
            directories.push_back(std::move(path));
          } else if (entry->d_type == DT_REG && name.ends_with(".java")) {
            files.push_back(std::move(path));
          }
        }
        ::closedir(listing);
      }
      std::lock_guard<std::mutex> held(lock);
      found.insert(found.end(), files.begin(), files.end());
      for (std::string& sub : directories) pending.push_back(std::move(sub));
      --busy;
      changed.notify_all();
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& thread : pool) thread.join();
  std::sort(found.begin(), found.end());
  return found;
}

void add_paths(const std::string& arg, std::vector<std::string>& paths,
               std::vector<std::string>& directories) {
  if (arg.starts_with("@")) {
    std::ifstream list(arg.substr(1));
    for (std::string line; std::getline(list, line);) {
      if (!line.empty()) paths.push_back(line);
    }
    return;
  }
  struct stat status {};
  if (::stat(arg.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    directories.push_back(arg);
  } else {
    paths.push_back(arg);
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = std::thread::hardware_concurrency();
  bool timing = false;
  bool declarations_only = false;
  bool index = false;
  std::string references;
  std::vector<std::string> paths;
  std::vector<std::string> directories;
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
    } else if (arg == "--references" && i + 1 < argc) {
      references = argv[++i];
    } else {
      add_paths(arg, paths, directories);
    }
  }
  if (threads == 0) threads = 1;
  for (std::string& path : walk(directories, threads)) paths.push_back(std::move(path));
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
      if (!references.empty()) {
        sites += adapter::java_references(text, references).size();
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
    std::printf(
        "%zu files, %.1f MB, %llu declarations, %llu call and new sites or references: "
        "%.1f ms on %u threads\n",
        paths.size(), static_cast<double>(bytes.load()) / 1e6,
        static_cast<unsigned long long>(declarations.load()),
        static_cast<unsigned long long>(sites.load()), seconds * 1000, threads);
  } else {
    for (const std::string& out : outputs) std::fwrite(out.data(), 1, out.size(), stdout);
  }
  if (failed) std::fprintf(stderr, "syntax_dump: some files could not be read\n");
  return failed ? 1 : 0;
}
