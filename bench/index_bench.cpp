// Times the static index and the symbol search on one tree, called directly:
//
//   index_bench map ROOT [runs]          build the index and encode it as the map document
//   index_bench symbol ROOT NAME [runs]  search for NAME
//
// Prints the median, minimum and maximum in milliseconds, then a summary of the last answer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "index/static_index.hpp"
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
  if ((mode != "map" || argc < 3) && (mode != "symbol" || argc < 4)) {
    std::fprintf(stderr, "usage: index_bench map ROOT [runs] | symbol ROOT NAME [runs]\n");
    return 2;
  }
  const std::string root = argv[2];
  if (mode == "map") {
    const int runs = argc > 3 ? std::atoi(argv[3]) : 9;
    std::vector<double> builds, totals;
    std::size_t bytes = 0, files = 0, entries = 0;
    for (int run = 0; run < runs; ++run) {
      const auto start = std::chrono::steady_clock::now();
      adapter::Result<adapter::StaticIndex> index = adapter::build_static_index(root);
      builds.push_back(elapsed_ms(start));
      if (!index) {
        std::fprintf(stderr, "build failed: %s\n", index.error().c_str());
        return 1;
      }
      const std::string json = adapter::to_compact_json(map_document(*index));
      totals.push_back(elapsed_ms(start));
      bytes = json.size();
      files = index->files.size();
      entries = 0;
      for (const adapter::FileEntry& file : index->files) {
        entries += file.classes.size() + file.methods.size();
      }
    }
    print_times("build", builds);
    print_times("build+encode", totals);
    std::printf("files %zu  entries %zu  document %zu bytes\n", files, entries, bytes);
    return 0;
  }
  const std::string name = argv[3];
  const int runs = argc > 4 ? std::atoi(argv[4]) : 9;
  std::vector<double> times;
  std::string answer;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    adapter::Result<std::optional<adapter::SymbolHit>> hit = adapter::find_symbol(root, name);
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
  return 0;
}
