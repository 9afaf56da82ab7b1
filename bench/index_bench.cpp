// Times the static index and the symbol search on one tree, called directly:
//
//   index_bench map ROOT [runs]          answer repo.map as the service does, every window
//                                        made (runs 0: one build, nothing encoded, for its
//                                        memory)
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
#include "base/json_reader.hpp"
#include "base/memory_budget.hpp"
#include "base/worker_pool.hpp"
#include "dispatch/repo_map_action.hpp"
#include "dispatch/service_state.hpp"
#include "envelope/response.hpp"
#include "files/index_sources.hpp"
#include "index/file_scan.hpp"
#include "index/static_index.hpp"
#include "main/settings.hpp"
#include "symbols/symbol_lookup.hpp"

namespace {

using adapter::JsonValue;

// The index's files, kept whole as a build hands them over.
struct CollectingSink final : adapter::FileSink {
  bool take(adapter::FilePart&& part) override {
    if (part.opens) files.push_back(adapter::FileEntry{std::string(part.path), {}, {}});
    for (adapter::MethodEntry& entry : part.classes)
      files.back().classes.push_back(std::move(entry));
    for (adapter::MethodEntry& entry : part.methods)
      files.back().methods.push_back(std::move(entry));
    return true;
  }
  std::vector<adapter::FileEntry> files;
};

// Full once `room` bytes of declarations are taken, as a map's writer counts its own.
struct RoomSink final : adapter::FileSink {
  bool take(adapter::FilePart&& part) override {
    for (const auto* list : {&part.classes, &part.methods}) {
      for (const adapter::MethodEntry& entry : *list) taken += adapter::declaration_bytes(entry);
    }
    return taken < room;
  }
  std::size_t room = SIZE_MAX;
  std::size_t taken = 0;
};

adapter::Result<std::vector<adapter::FileEntry>> collect(const adapter::WalkRoot& walk_root,
                                                         adapter::WorkerPool& pool) {
  CollectingSink sink;
  adapter::Result<adapter::IndexBuild> build =
      adapter::build_static_index(walk_root, pool, SIZE_MAX, sink);
  if (!build) return std::move(build).failure();
  return std::move(sink.files);
}

// The repo.map answer line as the service makes it, its rest a window at a time.
adapter::Result<std::string> map_answer(const adapter::ServiceState& service,
                                        const std::string& root) {
  adapter::RequestEnvelope request;
  request.version = "v0";
  request.action = "repo.map";
  request.payload = adapter::JsonValue::object();
  request.payload.set("path", root);
  adapter::EncodedAnswer answer =
      adapter::encode_answer_line(adapter::handle_repo_map(service, std::move(request)));
  std::string bytes = std::move(answer.text);
  for (const std::string& block : answer.blocks) bytes += block;
  for (bool done = !answer.more; !done;) {
    std::vector<std::string> blocks;
    adapter::Result<bool> made = answer.more(blocks, service.answer_window);
    if (!made) return std::move(made).failure();
    for (const std::string& block : blocks) bytes += block;
    done = *made;
  }
  return bytes + answer.tail;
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
    (void)collect(walk_root, pool);
  }
  if (mode == "late-name") {
    adapter::Result<std::vector<adapter::FileEntry>> index = collect(walk_root, pool);
    if (!index) return 1;
    std::map<std::string, int> counts;
    for (const adapter::FileEntry& file : *index) {
      for (const auto* list : {&file.classes, &file.methods}) {
        for (const adapter::MethodEntry& entry : *list) ++counts[entry.name];
      }
    }
    for (auto file = index->rbegin(); file != index->rend(); ++file) {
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
      RoomSink sink;
      const auto start = std::chrono::steady_clock::now();
      adapter::Result<adapter::IndexBuild> build =
          adapter::build_static_index(walk_root, pool, SIZE_MAX, sink);
      times.push_back(elapsed_ms(start));
      if (!build) {
        std::fprintf(stderr, "build failed: %s\n", build.error().c_str());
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
      RoomSink sink;
      sink.room = std::size_t{4} << 20;
      const auto start = std::chrono::steady_clock::now();
      adapter::Result<adapter::IndexBuild> build =
          adapter::build_static_index(walk_root, pool, sink.room, sink);
      firsts.push_back(elapsed_ms(start));
      if (!build) {
        std::fprintf(stderr, "build failed: %s\n", build.error().c_str());
        return 1;
      }
      count = 1;
      sink.room = std::size_t{2} << 20;
      while (!build->is_done()) {
        sink.taken = 0;
        if (adapter::Result<void> more = build->resume(sink.room, sink); !more) {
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
      adapter::Result<std::vector<adapter::FileEntry>> index = collect(walk_root, pool);
      std::printf("build only: %s\n", peak_resident_memory().c_str());
      return index ? 0 : 1;
    }
    adapter::WarmedUpFlag warmed_up{false};
    const adapter::Confinement unconfined("");
    adapter::WarmupSnapshot snapshot(settings.registry_bytes);
    adapter::PatchLocks patch_locks;
    adapter::MemoryBudget budget(settings.memory_budget);
    adapter::DescriptorAllowance walk_descriptors(256);
    // The service's window: the first made before the answer goes, the rest as it is taken.
    const adapter::ServiceState service{warmed_up,
                                        unconfined,
                                        snapshot,
                                        patch_locks,
                                        pool,
                                        budget,
                                        settings.answer_window,
                                        settings.walk_entries,
                                        walk_descriptors};
    std::vector<double> answers, tree;
    std::size_t bytes = 0;
    for (int run = 0; run < runs; ++run) {
      const auto start = std::chrono::steady_clock::now();
      adapter::Result<std::string> answer = map_answer(service, root);
      answers.push_back(elapsed_ms(start));
      if (!answer) {
        std::fprintf(stderr, "map failed: %s\n", answer.error().c_str());
        return 1;
      }
      if (runs > 1 && run == 0) {
        // The same document through the value tree, whose writer sorts keys and escapes texts.
        const std::size_t at = answer->find(R"("data":)") + 7;
        const std::size_t end = answer->rfind(R"(,"error":null)");
        const auto tree_start = std::chrono::steady_clock::now();
        adapter::Result<adapter::JsonValue> document =
            adapter::decode_json(std::string_view(*answer).substr(at, end - at));
        const std::string via_tree = document ? adapter::to_compact_json(*document) : "";
        tree.push_back(elapsed_ms(tree_start));
        if (via_tree != answer->substr(at, end - at)) {
          std::fprintf(stderr, "the map is not what the value tree writes\n");
          return 1;
        }
      }
      bytes = answer->size();
    }
    print_times("answer", answers);
    if (!tree.empty()) print_times("JsonValue", tree);
    std::printf("answer %zu bytes\n", bytes);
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
