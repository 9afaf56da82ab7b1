// Throughput of the envelope decoder and writer, against RapidJSON's DOM parser and nlohmann/json
// parsing the same bytes. Run: build/bench/bench/envelope_bench (after `cmake --preset bench`
// and `cmake --build --preset bench`); the ratios are printed after the table. Two modes that
// run no benchmark are described above main().
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "dispatch/confinement.hpp"
#include "dispatch/pipeline.hpp"
#include "dispatch/service_state.hpp"
#include "envelope/request.hpp"
#include "envelope/response.hpp"
#include "main/settings.hpp"

namespace {

using adapter::JsonValue;

constexpr std::size_t k_mebibyte = 1 << 20;

constexpr std::string_view k_envelope_head =
    R"({"version":"v0","request_id":"req-000123","trace_id":"trace-7f3a9c","session_id":"s-42",)"
    R"("source":"agent","target":"repo","action":"repo.map","payload":)";

// About 250 bytes, shaped like what clients send.
std::string typical_envelope(std::string_view action = "symbol.lookup") {
  return R"({"version":"v0","request_id":"req-000123","trace_id":"trace-7f3a9c",)"
         R"("session_id":"sess-42","source":"agent","target":"repo","action":")" +
         std::string(action) +
         R"(","payload":{"project_root":"/home/dev/project","symbol":"UserService.findById",)"
         R"("force_lsp_timeout":false},"meta":{"client":"cli","attempt":1}})";
}

// The typical envelope with members that name no field, which the decoder checks and drops.
std::string envelope_with_ignored_members() {
  std::string line = typical_envelope();
  line.pop_back();
  line.append(R"(,"priority":3,"tags":["interactive","retry-safe"],)")
      .append(R"("client":{"name":"cli","version":"1.4.2","features":[1,2,3]},"deadline":2.5})");
  return line;
}

// A payload of source files: long strings with the escapes real code carries (line feeds,
// tabs, quotes, the odd backslash and non-ASCII letter).
std::string string_heavy_envelope() {
  std::string payload = R"({"files":[)";
  for (int file = 0; payload.size() < k_mebibyte; ++file) {
    if (file > 0) payload.push_back(',');
    payload.append(R"({"path":"src/main/java/com/example/service/Component)")
        .append(std::to_string(file))
        .append(R"(.java","content":")");
    for (int line = 0; line < 24; ++line) {
      payload.append(R"(\t/** Looks up the user record for the given identifier, or none. */\n)")
          .append(R"(\tpublic Optional<User> findById(long id) { return repository.find(\"user-)")
          .append(std::to_string(line))
          .append(R"(\", id); } // caf\u00e9 r\u00e9sum\u00e9 \\ path\n)");
    }
    payload.append(R"(","language":"java","encoding":"UTF-8"})");
  }
  payload.append("]}");
  return std::string(k_envelope_head) + payload + "}";
}

// Many small numbers in nested objects and arrays.
std::string number_heavy_envelope() {
  std::string payload = R"({"points":[)";
  for (int i = 0; payload.size() < k_mebibyte; ++i) {
    if (i > 0) payload.push_back(',');
    payload.append(R"({"id":)").append(std::to_string(i));
    payload.append(R"(,"pos":{"x":)").append(std::to_string(i % 997 - 500));
    payload.append(R"(,"y":)").append(std::to_string((i * 7) % 1013)).append(".25");
    payload.append(R"(,"z":-)").append(std::to_string(i % 31)).append("e-3}");
    payload.append(R"(,"tags":[1,2,3,)").append(std::to_string(i % 100)).append("]}");
  }
  payload.append("]}");
  return std::string(k_envelope_head) + payload + "}";
}

const std::string& input(std::string_view name) {
  static const std::map<std::string_view, std::string> inputs = {
      {"typical", typical_envelope()},
      {"ignored", envelope_with_ignored_members()},
      {"strings", string_heavy_envelope()},
      {"numbers", number_heavy_envelope()},
  };
  return inputs.at(name);
}

void decode_ours(benchmark::State& state, std::string_view name,
                 adapter::Trees trees = adapter::Trees::built) {
  const std::string& line = input(name);
  for (auto _ : state) {
    adapter::Result<adapter::RequestEnvelope> envelope = adapter::decode_request(line, trees);
    if (!envelope) {
      state.SkipWithError(envelope.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(envelope);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

// As the pipeline decodes: payload and meta checked and kept as text, their trees not built.
void decode_deferred(benchmark::State& state, std::string_view name) {
  decode_ours(state, name, adapter::Trees::deferred);
}

void decode_rapidjson(benchmark::State& state, std::string_view name) {
  const std::string& line = input(name);
  for (auto _ : state) {
    rapidjson::Document document;
    document.Parse(line.data(), line.size());
    if (document.HasParseError()) {
      state.SkipWithError("RapidJSON refused the input");
      break;
    }
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void decode_nlohmann(benchmark::State& state, std::string_view name) {
  const std::string& line = input(name);
  for (auto _ : state) {
    nlohmann::json document = nlohmann::json::parse(line);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void BM_EncodeResponseWithLargeData(benchmark::State& state) {
  adapter::Result<adapter::RequestEnvelope> request = adapter::decode_request(input("strings"));
  JsonValue data = request->payload;
  const adapter::ResponseEnvelope envelope =
      adapter::success_response(std::move(*request), std::move(data));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    out.reserve(128);  // as the transport does
    adapter::encode_response(envelope, out);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The client's side of a request: a decoded envelope written back as one line.
void BM_WriteRequestEnvelope(benchmark::State& state) {
  const adapter::Result<adapter::RequestEnvelope> request =
      adapter::decode_request(typical_envelope());
  std::string out;
  for (auto _ : state) {
    out.clear();
    adapter::write_compact(*request, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

// What the service's handlers share, as main makes it: a closed gate and no confinement.
const adapter::ServiceState& bench_service() {
  static adapter::WarmedUpFlag warmed_up{false};
  static const adapter::Confinement unconfined("");
  static const adapter::MachineFacts machine = adapter::read_machine_facts();
  static const adapter::ServiceSettings settings =
      adapter::read_settings([](const char*) -> const char* { return nullptr; }, machine);
  static adapter::WarmupSnapshot warmup_snapshot(settings.registry_bytes);
  static adapter::PatchLocks patch_locks;
  static adapter::WorkerPool pool(machine.processors);
  static adapter::MemoryBudget budget(std::size_t{1} << 30);
  static adapter::DescriptorAllowance walk_descriptors(256);
  // Window 0: a map is made whole.
  static const adapter::ServiceState service{
      warmed_up, unconfined, warmup_snapshot,       patch_locks,     pool,
      budget,    0,          settings.walk_entries, walk_descriptors};
  return service;
}

// What one request costs the service apart from the socket: decode, route, answer, encode.
void decoded_routed_encoded(benchmark::State& state, std::string_view action) {
  const std::string line = typical_envelope(action);
  // As a connection does: one answer buffer, reserved at 128 bytes and cleared per request.
  std::string out;
  out.reserve(128);
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(adapter::process_request_line(bench_service(), line, out));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void BM_TypicalEnvelopeDecodedRoutedEncoded(benchmark::State& state) {
  decoded_routed_encoded(state, "no.such.action");
}

void BM_HealthEnvelopeDecodedRoutedEncoded(benchmark::State& state) {
  decoded_routed_encoded(state, "system.health");
}

BENCHMARK_CAPTURE(decode_ours, typical_envelope, "typical");
BENCHMARK_CAPTURE(decode_rapidjson, typical_envelope, "typical");
BENCHMARK_CAPTURE(decode_nlohmann, typical_envelope, "typical");
BENCHMARK_CAPTURE(decode_ours, strings_1MiB, "strings");
BENCHMARK_CAPTURE(decode_rapidjson, strings_1MiB, "strings");
BENCHMARK_CAPTURE(decode_nlohmann, strings_1MiB, "strings");
BENCHMARK_CAPTURE(decode_ours, numbers_1MiB, "numbers");
BENCHMARK_CAPTURE(decode_rapidjson, numbers_1MiB, "numbers");
BENCHMARK_CAPTURE(decode_nlohmann, numbers_1MiB, "numbers");
BENCHMARK_CAPTURE(decode_ours, ignored_members, "ignored");
BENCHMARK_CAPTURE(decode_deferred, typical_envelope, "typical");
BENCHMARK_CAPTURE(decode_deferred, strings_1MiB, "strings");
BENCHMARK_CAPTURE(decode_deferred, numbers_1MiB, "numbers");
BENCHMARK(BM_EncodeResponseWithLargeData);
BENCHMARK(BM_WriteRequestEnvelope);
BENCHMARK(BM_TypicalEnvelopeDecodedRoutedEncoded);
BENCHMARK(BM_HealthEnvelopeDecodedRoutedEncoded);

// The console table, then each input's throughput as a multiple of the other readers'.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the median stands for the benchmark; without, its single run does.
    for (const Run& run : runs) {
      const bool is_median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.error_occurred || (run.run_type != Run::RT_Iteration && !is_median)) continue;
      const auto rate = run.counters.find("bytes_per_second");
      if (rate == run.counters.end()) continue;
      const std::string name = run.run_name.str();
      if (is_median || medians_.count(name) == 0) rates_[name] = rate->second.value;
      if (is_median) medians_.insert(name);
    }
  }

  void print_ratios() const {
    constexpr double k_mib = 1024.0 * 1024.0;  // the table's M/s are MiB/s
    std::printf("\nthroughput of decode_request relative to the others (higher is better):\n");
    for (const char* input : {"typical_envelope", "strings_1MiB", "numbers_1MiB"}) {
      const double ours = rate_of("decode_ours/" + std::string(input));
      const double rapid = rate_of("decode_rapidjson/" + std::string(input));
      const double nlohmann = rate_of("decode_nlohmann/" + std::string(input));
      if (ours <= 0 || rapid <= 0 || nlohmann <= 0) continue;
      std::printf(
          "  %-17s %7.1f MiB/s   %5.2fx RapidJSON DOM (%.1f MiB/s)   %5.2fx nlohmann (%.1f "
          "MiB/s)\n",
          input, ours / k_mib, ours / rapid, rapid / k_mib, ours / nlohmann, nlohmann / k_mib);
    }
  }

 private:
  double rate_of(const std::string& name) const {
    const auto it = rates_.find(name);
    return it == rates_.end() ? 0 : it->second;
  }

  std::map<std::string, double> rates_;
  std::set<std::string> medians_;
};

// The process's peak resident set so far, from /proc/self/status, in bytes.
std::size_t peak_rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// One line of `size` bytes or a little less: a top-level array or object repeating `item`.
std::string repeated_line(std::string_view shape, std::size_t size) {
  const bool is_object = shape == "same_key";
  const std::string_view item = shape == "zeros"           ? "0"
                                : shape == "empty_strings" ? R"("")"
                                : shape == "empty_arrays"  ? "[]"
                                                           : R"("a":0)";
  std::string line(1, is_object ? '{' : '[');
  line.reserve(size);
  while (line.size() + item.size() + 2 <= size) {
    if (line.size() > 1) line.push_back(',');
    line.append(item);
  }
  line.push_back(is_object ? '}' : ']');
  return line;
}

// Decodes one large line of a degenerate shape and reports the peak resident set against the
// line's size: what a decoded tree costs per byte of input. A repeated key collapses to one
// member, so "members" keeps its members apart with a growing key.
int report_decode_peak(std::string_view shape, std::size_t mebibytes) {
  std::string line;
  if (shape == "members") {
    line = "{";
    for (std::size_t i = 0; line.size() + 24 < mebibytes * k_mebibyte; ++i) {
      if (i > 0) line.push_back(',');
      line.append("\"").append(std::to_string(i)).append("\":0");
    }
    line.push_back('}');
  } else if (shape == "zeros" || shape == "empty_strings" || shape == "empty_arrays" ||
             shape == "same_key") {
    line = repeated_line(shape, mebibytes * k_mebibyte);
  } else {
    std::fprintf(stderr, "unknown shape %.*s\n", static_cast<int>(shape.size()), shape.data());
    return 1;
  }
  const std::size_t before = peak_rss_bytes();
  adapter::Result<JsonValue> tree = adapter::decode_json(line);
  if (!tree) {
    std::fprintf(stderr, "%s\n", tree.error().c_str());
    return 1;
  }
  const std::size_t after = peak_rss_bytes();
  const double bytes = static_cast<double>(line.size());
  std::printf("%-14.*s line %9zu bytes  peak RSS %6.2fx the line  tree %6.2fx the line\n",
              static_cast<int>(shape.size()), shape.data(), line.size(),
              static_cast<double>(after) / bytes,
              static_cast<double>(after - std::min(after, before)) / bytes);
  return 0;
}

// Answers the typical envelope naming `action` `count` times, as a connection does, for an
// instruction count under callgrind: (total at N - total at 0) / N is the cost of one request.
int answer_requests(std::string_view action, std::size_t count) {
  const std::string line = typical_envelope(action);
  std::string out;
  out.reserve(128);
  for (std::size_t i = 0; i < count; ++i) {
    out.clear();
    benchmark::DoNotOptimize(adapter::process_request_line(bench_service(), line, out));
    benchmark::DoNotOptimize(out);
  }
  std::printf("%s\n", out.c_str());
  return 0;
}

}  // namespace

// `--requests=N [--action=NAME]` answers N requests and prints the last answer, for callgrind.
// `--decode-peak=SHAPE [--line-mib=N]` reports the memory of one decoded line instead of running
// the benchmarks; SHAPE is zeros, empty_strings, empty_arrays, same_key or members.
int main(int argc, char** argv) {
  std::string_view shape;
  std::size_t mebibytes = 64;
  std::string_view action = "system.health";
  std::optional<std::size_t> requests;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.rfind("--decode-peak=", 0) == 0) shape = arg.substr(14);
    if (arg.rfind("--line-mib=", 0) == 0) mebibytes = std::stoul(std::string(arg.substr(11)));
    if (arg.rfind("--requests=", 0) == 0) requests = std::stoul(std::string(arg.substr(11)));
    if (arg.rfind("--action=", 0) == 0) action = arg.substr(9);
  }
  if (requests) return answer_requests(action, *requests);
  if (!shape.empty()) return report_decode_peak(shape, mebibytes);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
