// Times the static index and the symbol search on one tree, called directly:
//
//   index_bench map ROOT [runs]          build the index and encode it as the map document
//                                        (runs 0: one build, nothing encoded, for its memory)
//   index_bench symbol ROOT NAME [runs]  search for NAME
//   index_bench late-name ROOT           print a name declared once, as late in the walk as
//                                        possible
//   index_bench build ROOT [runs]        build the index alone, nothing encoded
//   index_bench installments ROOT [runs] build it as a map answer is: a first installment of
//                                        4 MiB of declarations, then 2 MiB at a time
//   index_bench read ROOT [runs]         list the tree as the index does and read every listed
//                                        file once on the same pool: the floor of a build
//
// Prints the median, minimum and maximum in milliseconds, a summary of the last answer and the
// process's peak resident memory. build, installments and read time what follows one untimed
// build, as a running service's threads are.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/worker_pool.hpp"
#include "dispatch/repo_map_action.hpp"
#include "files/index_sources.hpp"
#include "index/static_index.hpp"
#include "main/settings.hpp"
#include "symbols/symbol_lookup.hpp"

namespace {

using adapter::JsonValue;

// The map document as the repo.map answer carries it.
JsonValue map_document(const adapter::StaticIndex& index) {
  JsonValue files = JsonValue::array();
  for (const adapter::FileEntry& file : index.files) {
    const auto entries = [](const std::vector<adapter::MethodEntry>& list) {
      JsonValue array = JsonValue::array();
      for (const adapter::MethodEntry& entry : list) {
        JsonValue object = JsonValue::object();
        object.set("line", entry.line);
        object.set("name", entry.name);
        object.set("signature", entry.signature);
        array.push_back(std::move(object));
      }
      return array;
    };
    JsonValue object = JsonValue::object();
    object.set("classes", entries(file.classes));
    object.set("methods", entries(file.methods));
    object.set("path", file.path);
    files.push_back(std::move(object));
  }
  JsonValue document = JsonValue::object();
  document.set("files", std::move(files));
  document.set("language", index.language);
  document.set("root", index.root);
  return document;
}

std::string peak_resident_memory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return line;
  }
  return "VmHWM: unknown";
}

void print_times(const char* what, std::vector<double> times) {
  std::sort(times.begin(), times.end());
  std::printf("%-14s median %8.2f ms  (min %.2f, max %.2f)\n", what, times[times.size() / 2],
              times.front(), times.back());
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc < 3 || (mode != "map" && mode != "build" && mode != "installments" && mode != "read" &&
                   mode != "late-name" && (mode != "symbol" || argc < 4))) {
    std::fprintf(stderr,
                 "usage: index_bench map ROOT [runs] | build ROOT [runs] | installments ROOT "
                 "[runs] | read ROOT [runs] | symbol ROOT NAME [runs] "
                 "| late-name ROOT\n");
    return 2;
  }
  const std::string root = argv[2];
  // As many threads as the service's own pool, and its walk bound, read as the service reads
  // them.
  const adapter::MachineFacts machine = adapter::read_machine_facts();
  const adapter::ServiceSettings settings = adapter::read_settings(
      [](const char* name) -> const char* { return std::getenv(name); }, machine);
  const adapter::WalkRoot walk_root = adapter::unconfined_walk_root(root, settings.walk_entries);
  adapter::WorkerPool pool(machine.processors);
  if (mode == "build" || mode == "installments" || mode == "read") {
    // Each of the service's threads compiles its copy of the expressions and fills its caches
    // once in the life of the process; a new process's first build pays for that (about 150 ms
    // more than the next on the JDK), so it is made here and not timed.
    (void)adapter::build_static_index(walk_root, pool);
  }
  if (mode == "late-name") {
    adapter::Result<adapter::StaticIndex> index = adapter::build_static_index(walk_root, pool);
    if (!index) return 1;
    std::map<std::string, int> counts;
    for (const adapter::FileEntry& file : index->files) {
      for (const auto* list : {&file.classes, &file.methods}) {
        for (const adapter::MethodEntry& entry : *list) ++counts[entry.name];
      }
    }
    for (auto file = index->files.rbegin(); file != index->files.rend(); ++file) {
      for (const auto* list : {&file->methods, &file->classes}) {
        for (const adapter::MethodEntry& entry : *list) {
          if (counts[entry.name] == 1 && entry.name.size() > 6) {
            std::printf("%s\n", entry.name.c_str());
            return 0;
          }
        }
      }
    }
    return 1;
  }
  if (mode == "build") {
    const int runs = argc > 3 ? std::atoi(argv[3]) : 9;
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
      const auto start = std::chrono::steady_clock::now();
      adapter::Result<adapter::StaticIndex> index = adapter::build_static_index(walk_root, pool);
      times.push_back(elapsed_ms(start));
      if (!index) {
        std::fprintf(stderr, "build failed: %s\n", index.error().c_str());
        return 1;
      }
    }
    print_times("build", times);
    return 0;
  }
  if (mode == "installments") {
    const int runs = argc > 3 ? std::atoi(argv[3]) : 9;
    std::vector<double> firsts, times;
    std::size_t count = 0;
    for (int run = 0; run < runs; ++run) {
      std::size_t room = std::size_t{4} << 20;
      std::size_t taken = 0;
      const adapter::FilePartSink sink = [&](adapter::FilePart&& part) {
        for (const auto* list : {&part.classes, &part.methods}) {
          for (const adapter::MethodEntry& entry : *list) {
            taken += entry.name.size() + entry.signature.size() + 48;
          }
        }
        return taken < room;
      };
      const auto start = std::chrono::steady_clock::now();
      adapter::Result<adapter::IndexBuild> build =
          adapter::IndexBuild::start(walk_root, pool, room, sink);
      firsts.push_back(elapsed_ms(start));
      if (!build) {
        std::fprintf(stderr, "build failed: %s\n", build.error().c_str());
        return 1;
      }
      count = 1;
      room = std::size_t{2} << 20;
      while (!build->is_done()) {
        taken = 0;
        if (adapter::Result<void> more = build->resume(room, sink); !more) {
          std::fprintf(stderr, "build failed: %s\n", more.error().c_str());
          return 1;
        }
        ++count;
      }
      times.push_back(elapsed_ms(start));
    }
    print_times("first", firsts);
    print_times("installments", times);
    std::printf("%zu installments\n", count);
    return 0;
  }
  if (mode == "read") {
    const int runs = argc > 3 ? std::atoi(argv[3]) : 9;
    std::vector<double> times;
    std::atomic<std::size_t> bytes{0};
    for (int run = 0; run < runs; ++run) {
      const auto start = std::chrono::steady_clock::now();
      adapter::Result<adapter::SourceTree> tree = adapter::list_source_files(walk_root, pool);
      if (!tree) {
        std::fprintf(stderr, "listing failed: %s\n", tree.error().c_str());
        return 1;
      }
      bytes = 0;
      std::atomic<bool> failed{false};
      pool.parallel_for(tree->files().size(), [&](std::size_t i) {
        auto text = adapter::read_source_file(*tree, tree->files()[i]);
        if (!text) {
          failed = true;
        } else if (*text) {
          bytes += (*text)->text().size();
        }
      });
      times.push_back(elapsed_ms(start));
      if (failed) {
        std::fprintf(stderr, "a file could not be read\n");
        return 1;
      }
    }
    print_times("read", times);
    std::printf("read %zu bytes\n", bytes.load());
    return 0;
  }
  if (mode == "map") {
    const int runs = argc > 3 ? std::atoi(argv[3]) : 9;
    if (runs == 0) {
      adapter::Result<adapter::StaticIndex> index = adapter::build_static_index(walk_root, pool);
      std::printf("build only: %s\n", peak_resident_memory().c_str());
      return index ? 0 : 1;
    }
    std::vector<double> builds, direct, tree;
    std::size_t bytes = 0, files = 0, entries = 0;
    for (int run = 0; run < runs; ++run) {
      const auto start = std::chrono::steady_clock::now();
      adapter::Result<adapter::StaticIndex> index = adapter::build_static_index(walk_root, pool);
      builds.push_back(elapsed_ms(start));
      if (!index) {
        std::fprintf(stderr, "build failed: %s\n", index.error().c_str());
        return 1;
      }
      std::string json;
      adapter::write_repository_map(*index, json);
      direct.push_back(elapsed_ms(start));
      if (runs > 1) {
        const auto tree_start = std::chrono::steady_clock::now();
        const std::string via_tree = adapter::to_compact_json(map_document(*index));
        tree.push_back(builds.back() + elapsed_ms(tree_start));
        if (via_tree != json) {
          std::fprintf(stderr, "the two encodings differ\n");
          return 1;
        }
      }
      bytes = json.size();
      files = index->files.size();
      entries = 0;
      for (const adapter::FileEntry& file : index->files) {
        entries += file.classes.size() + file.methods.size();
      }
    }
    print_times("build", builds);
    print_times("build+write", direct);
    if (!tree.empty()) print_times("build+JsonValue", tree);
    std::printf("files %zu  entries %zu  document %zu bytes\n", files, entries, bytes);
    std::printf("%s\n", peak_resident_memory().c_str());
    return 0;
  }
  const std::string name = argv[3];
  const int runs = argc > 4 ? std::atoi(argv[4]) : 9;
  std::vector<double> times;
  std::string answer;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    adapter::Result<std::optional<adapter::SymbolHit>> hit =
        adapter::find_symbol(walk_root, name, pool);
    times.push_back(elapsed_ms(start));
    if (!hit) {
      answer = "error: " + hit.error();
    } else if (!*hit) {
      answer = "not found";
    } else {
      answer = (*hit)->kind + " " + (*hit)->file + ":" + std::to_string((*hit)->line);
    }
  }
  print_times("find_symbol", times);
  std::printf("answer %s\n", answer.c_str());
  std::printf("%s\n", peak_resident_memory().c_str());
  return 0;
}
