// Times one edit through the handlers, as the service answers it but for the transport: a
// one-line edit of one file by patch.apply and by code.edit, and a code.edit transaction of one
// line in each of 20 files. The files are real and every write is flushed, on the file system
// of $TMPDIR (or /tmp), which is what an edit's time is mostly made of.
//
//   edit_bench [--benchmark_repetitions=N ...]
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "dispatch/edit_action.hpp"
#include "dispatch/patch_action.hpp"
#include "envelope/response.hpp"

namespace {

namespace fs = std::filesystem;
using adapter::JsonValue;

// A Java file of 200 lines, one of which the edits flip between two values.
std::string java_file(int n) {
  std::string text = "package bench;\n\nclass F" + std::to_string(n) + " {\n";
  for (int i = 0; i < 195; ++i)
    text += "  int field" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  return text + "  int flip = 1;\n}\n";
}

class Bench {
 public:
  explicit Bench(int files) {
    const char* tmp = std::getenv("TMPDIR");
    dir_ = fs::path(tmp != nullptr ? tmp : "/tmp") / ("edit-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    for (int i = 0; i < files; ++i) {
      std::ofstream(path(i), std::ios::binary) << java_file(i);
    }
  }
  ~Bench() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string path(int i) const { return (dir_ / ("F" + std::to_string(i) + ".java")).string(); }
  const adapter::ServiceState& state() const { return state_; }

 private:
  fs::path dir_;
  adapter::WarmedUpFlag warmed_up_{false};
  adapter::Confinement confinement_{""};
  adapter::WarmupSnapshot warmup_snapshot_{std::size_t{256} << 20};
  adapter::PatchLocks locks_;
  adapter::WorkerPool pool_{1};
  adapter::MemoryBudget budget_{std::size_t{1} << 30};
  adapter::DescriptorAllowance walk_descriptors_{256};
  // Window 0: answers are made whole; the walk bound is the service's default.
  adapter::ServiceState state_{warmed_up_, confinement_, warmup_snapshot_, locks_,
                               pool_,      budget_,      0,                1'000'000,
                               walk_descriptors_};
};

adapter::RequestEnvelope request(std::string action, JsonValue payload) {
  adapter::RequestEnvelope request;
  request.version = "v0";
  request.request_id = "b-1";
  request.trace_id = "t-1";
  request.action = std::move(action);
  request.payload = std::move(payload);
  return request;
}

JsonValue edit_of(const std::string& file, const char* search, const char* replace) {
  JsonValue edit = JsonValue::object();
  edit.set("file", file);
  edit.set("search", search);
  edit.set("replace", replace);
  return edit;
}

void answer_or_fail(benchmark::State& state, const adapter::ResponseEnvelope& answer) {
  std::string bytes;
  adapter::encode_response(answer, bytes);
  if (answer.status != "ok") state.SkipWithError(bytes.c_str());
}

void BM_PatchApplyOneLine(benchmark::State& state) {
  Bench bench(1);
  bool forward = true;
  for (auto _ : state) {
    JsonValue block = JsonValue::object();
    block.set("search", forward ? "int flip = 1;" : "int flip = 2;");
    block.set("replace", forward ? "int flip = 2;" : "int flip = 1;");
    JsonValue blocks = JsonValue::array();
    blocks.push_back(std::move(block));
    JsonValue payload = JsonValue::object();
    payload.set("target", bench.path(0));
    payload.set("search_replace_blocks", std::move(blocks));
    answer_or_fail(state, adapter::handle_patch_apply(bench.state(),
                                                      request("patch.apply", std::move(payload))));
    forward = !forward;
  }
}

void code_edit(benchmark::State& state, int files) {
  Bench bench(files);
  bool forward = true;
  for (auto _ : state) {
    JsonValue edits = JsonValue::array();
    for (int i = 0; i < files; ++i) {
      edits.push_back(edit_of(bench.path(i), forward ? "int flip = 1;" : "int flip = 2;",
                              forward ? "int flip = 2;" : "int flip = 1;"));
    }
    JsonValue payload = JsonValue::object();
    payload.set("edits", std::move(edits));
    answer_or_fail(
        state, adapter::handle_code_edit(bench.state(), request("code.edit", std::move(payload))));
    forward = !forward;
  }
}

void BM_CodeEditOneLine(benchmark::State& state) { code_edit(state, 1); }
void BM_CodeEditTwentyFiles(benchmark::State& state) { code_edit(state, 20); }

}  // namespace

BENCHMARK(BM_PatchApplyOneLine)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CodeEditOneLine)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CodeEditTwentyFiles)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();
