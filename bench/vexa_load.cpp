// vexa_load: drives a newline-delimited line protocol on 127.0.0.1 with many connections and
// pipelined requests, checks every answer, and reports throughput, latency and what the server
// spent. `vexa_load --help` lists the options.
//
// Each client thread owns a share of the connections and one epoll set; requests are formatted
// into buffers reserved before the run and answers are checked in place, so the hot path
// allocates nothing unless an answer is longer than any seen before on its connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace adapter::load {

namespace {

// main prints this text verbatim on --help and nothing is generated from it. The defaults live in
// Options and the accepted ranges in parse_options, so a changed option has to be edited in both
// places.
constexpr std::string_view k_usage = R"(Usage: vexa_load --port PORT [options]

Opens C connections to 127.0.0.1:PORT, sends N requests on each with K in flight, checks every
answer and prints requests/s, latency percentiles and wrong or missing answers. Exits 0 only
when every answer came back right and every connection was made; 1 otherwise; 2 on bad options.

Load:
  --port PORT          server port on 127.0.0.1 (required)
  --connections C      connections (default 1)
  --requests N         requests per connection (default 1000)
  --inflight K         requests in flight per connection, pipelined (default 1)
  --threads T          client threads, each with its own epoll set (default min(C, 4))
  --duration S         stop issuing requests after S seconds (answers still awaited)
  --timeout S          give up on answers after S seconds of the run (default 120)

Envelope requests (the default protocol):
  --mix SPEC           comma-separated ACTION[:WEIGHT], interleaved in that proportion on
                       every connection (default health). ACTION is one of
                         health     system.health, answered "ok"
                         calls      graph.calls of --symbol, answered "ok"
                         map        repo.map of --root, answered "ok"
                         lookup     symbol.lookup.static of --symbol in --root, answered "ok"
                         malformed  a line that is not an envelope, answered with
                                    request_id "unknown" and COMMON_BAD_REQUEST
  --root DIR           project root for map and lookup (default .)
  --symbol NAME        symbol for calls and lookup (default main)
  --warmup DIR         send one system.warmup of DIR before the run (calls and lookup need one)
  --allow-unsupported  also accept ADAPTER_ROUTE_FAILED for map and lookup, for a server whose
                       engines for them have not landed
  Every answer must echo its request's request_id (which also checks the order) and carry the
  status above.

Any line protocol:
  --raw LINE           send LINE and a line feed as every request (e.g. PING for redis)
  --expect TEXT        every answer line must contain TEXT (required with --raw; with
                       envelopes, an extra check on top of the above)
  --answer-lines L     with --raw, each answer is L lines (default 1; a bulk reply of redis
                       GET is 2): latency is timed to its last line, --expect is checked
                       against its first

Idle connections:
  --idle S             after the requests (N defaults to 1 here, 0 is allowed), keep every
                       connection open for S seconds, then close them all; with --pid the
                       server's RSS is sampled before connecting, at the end of the hold and
                       one second after the close

Server figures:
  --pid PID            the server's process: CPU seconds from /proc/PID/stat (utime+stime,
                       sampled just before and after the run) and RSS and peak RSS from
                       /proc/PID/status (VmRSS, VmHWM)

Output:
  --kv                 one line of key=value pairs instead of the text report
  --label TEXT         a first key=value pair label=TEXT on that line
  --help               this text
)";

// A request line is this head, then the id from format_id, then one of the RequestTails, which
// starts with the quote that closes the id. Connection 3's request 17 therefore begins
// {"version":"v0","request_id":"3-17".
constexpr std::string_view k_request_head = R"({"version":"v0","request_id":")";
// check_envelope wants these exact bytes at the start of an answer, so a server that reorders the
// members or adds a space after a colon has its answers counted as wrong.
constexpr std::string_view k_answer_head = R"({"version":"v0","request_id":")";
constexpr std::string_view k_status_key = R"("status":")";
constexpr std::size_t k_initial_read_buffer = 16 * 1024;
// Read buffers start at 16 KiB and double, so this limit is reached after 16 doublings. A line
// that fills a buffer of this size ends its connection.
constexpr std::size_t k_max_answer_bytes = std::size_t{1} << 30;
constexpr int k_connect_timeout_ms = 10'000;
// Only the first three wrong answers of a thread are kept as text, cut to k_sample_bytes. Later
// ones still raise the count, so a server that fails on every request cannot flood memory or the
// terminal.
constexpr std::size_t k_wrong_samples_per_thread = 3;
constexpr std::size_t k_sample_bytes = 300;

enum class ActionKind { health, calls, map, lookup, malformed, raw };
enum class EngineAnswers { must_succeed, may_be_unsupported };
enum class OutputForm { text, key_values };

// `name` views a string literal in parse_mix_entry's static table, not the command line or
// Options::mix_text, so entries stay valid when the Options holding them is copied or moved.
struct MixEntry {
  ActionKind kind;
  std::string_view name;
  unsigned weight;
};

// Zero or empty often means "not given": threads 0 lets parse_options choose, duration_s 0 sets no
// issuing limit, pid 0 turns server sampling off. After a successful parse, `requests` holds a
// value, and `mix` has at least one entry unless `raw` is set.
struct Options {
  std::uint16_t port = 0;
  std::uint32_t connections = 1;
  std::optional<std::uint64_t> requests;
  std::uint32_t inflight = 1;
  std::uint32_t threads = 0;
  double duration_s = 0;
  double timeout_s = 120;
  std::vector<MixEntry> mix;
  std::string mix_text = "health";
  std::string root = ".";
  std::string symbol = "main";
  std::optional<std::string> warmup_root;
  EngineAnswers engines = EngineAnswers::must_succeed;
  std::optional<std::string> raw;
  std::optional<std::string> expect;
  std::uint32_t answer_lines = 1;
  double idle_s = 0;
  bool idle = false;
  int pid = 0;
  OutputForm output = OutputForm::text;
  std::string label;
};

// The monotonic clock does not jump when the wall clock is set, so the differences taken for
// latencies and deadlines stay meaningful. All times in RunPlan and Connection come from here and
// may be compared across threads.
std::uint64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000U +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// Log-linear buckets: 64 per power of two, so a reported percentile is within 1.6 % of the
// true value; the maximum is kept exactly.
class LatencyHistogram {
 public:
  // Costs one increment in a table sized at construction, so recording allocates nothing. There is
  // no locking: each thread records into its own ThreadResult, and the histograms are merged after
  // the threads have been joined.
  void record(std::uint64_t ns) {
    ++counts_[bucket_of(ns)];
    ++total_;
    max_ = std::max(max_, ns);
  }
  void merge(const LatencyHistogram& other) {
    for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
    total_ += other.total_;
    max_ = std::max(max_, other.max_);
  }
  std::uint64_t total() const { return total_; }
  std::uint64_t max() const { return max_; }
  // The middle of the bucket that holds the q-quantile; 0 for an empty histogram.
  double quantile_ns(double q) const {
    if (total_ == 0) return 0;
    // The rank counts from 1. With 100 samples and q = 0.99 it is trunc(0.99 * 99) + 1 = 99, so
    // the loop stops at the bucket holding the 99th smallest sample.
    const auto rank = static_cast<std::uint64_t>(q * static_cast<double>(total_ - 1)) + 1;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= rank) {
        const double low = static_cast<double>(lower_bound_of(i));
        const double high = static_cast<double>(lower_bound_of(i + 1));
        // The cap keeps a percentile from exceeding the true maximum. A single sample of 200 ns
        // falls in the bucket from 200 up to 202, whose middle is 201, and the cap brings the
        // result back to 200.
        return std::min((low + high) / 2, static_cast<double>(max_));
      }
    }
    return static_cast<double>(max_);
  }

 private:
  static constexpr int k_sub_bits = 6;
  static constexpr std::uint64_t k_sub_count = std::uint64_t{1} << k_sub_bits;
  // Values below 64 have a bucket each. Above that the top seven bits choose it: 200 has exponent
  // 7 and shift 1, 200 >> 1 is 100, sub is 100 - 64 = 36, and the bucket is 2 * 64 + 36 = 164.
  static std::size_t bucket_of(std::uint64_t v) {
    if (v < k_sub_count) return static_cast<std::size_t>(v);
    const int exponent = 63 - std::countl_zero(v);
    const int shift = exponent - k_sub_bits;
    const std::uint64_t sub = (v >> shift) - k_sub_count;
    return static_cast<std::size_t>(shift + 1) * k_sub_count + sub;
  }
  // The inverse of bucket_of for the smallest value in a bucket: 164 gives shift 164 / 64 - 1 = 1
  // and (64 + 36) << 1 = 200. The two functions must change together, or percentiles are read from
  // the wrong range.
  static std::uint64_t lower_bound_of(std::size_t bucket) {
    if (bucket < k_sub_count) return bucket;
    const std::size_t shift = bucket / k_sub_count - 1;
    return (k_sub_count + bucket % k_sub_count) << shift;
  }
  // One group of 64 for the values below 64, then one for each exponent from 6 to 63, makes 59 *
  // 64 = 3776 buckets. The largest 64-bit value lands in bucket 58 * 64 + 63 = 3775, the last, so
  // record needs no bounds check.
  std::vector<std::uint64_t> counts_ =
      std::vector<std::uint64_t>((64 - k_sub_bits + 1) * k_sub_count, 0);
  std::uint64_t total_ = 0;
  std::uint64_t max_ = 0;
};

// ---- requests and their expected answers

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20) {
      // The escape is six characters and a terminating zero, which fits in eight bytes.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out.append(escape);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// What follows the request_id of each kind of request, up to and including the line feed.
struct RequestTails {
  // Built once by make_tails before the threads start and only read afterwards, so the client
  // threads share them without locking. `raw` differs from the others in being a whole request
  // line, with no head or id before it.
  std::string health, calls, map, lookup, malformed, raw;
  const std::string& of(ActionKind kind) const {
    switch (kind) {
      case ActionKind::health:
        return health;
      case ActionKind::calls:
        return calls;
      case ActionKind::map:
        return map;
      case ActionKind::lookup:
        return lookup;
      case ActionKind::malformed:
        return malformed;
      case ActionKind::raw:
        break;
    }
    return raw;
  }
  // connect_all sizes the output buffers from this, so a newly added kind of request has to be
  // listed here as well as in of().
  std::size_t longest() const {
    return std::max({health.size(), calls.size(), map.size(), lookup.size(), malformed.size(),
                     raw.size()});
  }
};

RequestTails make_tails(const Options& options) {
  // The opening quote and comma close the request_id that the head left open, which is why a tail
  // makes no sense without a head and an id before it.
  const std::string envelope_rest = R"(","trace_id":"load","source":"load","target":"repo",)";
  const auto tail = [&](std::string_view action, const std::string& payload) {
    return envelope_rest + R"("action":")" + std::string(action) + R"(","payload":)" + payload +
           "}\n";
  };
  RequestTails tails;
  tails.health = tail("system.health", "null");
  tails.calls = tail("graph.calls", R"({"symbol":)" + json_string(options.symbol) + "}");
  tails.map = tail("repo.map", R"({"path":)" + json_string(options.root) + "}");
  tails.lookup = tail("symbol.lookup.static", R"({"project_root":)" + json_string(options.root) +
                                                  R"(,"symbol":)" + json_string(options.symbol) +
                                                  "}");
  // Decodes up to the missing value, so the service answers it as a bad request.
  tails.malformed = R"(","action":}
)";
  // parse_options refuses a line feed inside the raw line, so the one added here is the only one
  // and each request stays a single line.
  if (options.raw) tails.raw = *options.raw + "\n";
  return tails;
}

// The kind of every request in turn on one connection: the mix's weights laid out once.
std::vector<ActionKind> make_pattern(const Options& options) {
  // The result must not be empty, because top_up and answer take an index modulo its size. Parsing
  // guarantees that by refusing an empty mix and weights of 0.
  if (options.raw) return {ActionKind::raw};
  std::vector<ActionKind> pattern;
  // A weight becomes a run of equal entries: health:3,calls:1 gives health, health, health, calls,
  // and connections repeat that sequence from different starting points.
  for (const MixEntry& entry : options.mix) pattern.insert(pattern.end(), entry.weight, entry.kind);
  return pattern;
}

// Request ids are "<connection>-<sequence>": an answer out of order names the wrong one.
std::string_view format_id(char (&buffer)[48], std::uint32_t connection, std::uint64_t sequence) {
  // A 32-bit connection number needs at most 10 digits and a 64-bit sequence at most 20, so with
  // the hyphen an id takes up to 31 of the 48 bytes and to_chars cannot run out of room. The
  // returned view points into the caller's buffer and lasts as long as it does.
  char* end = std::to_chars(buffer, buffer + 20, connection).ptr;
  *end++ = '-';
  end = std::to_chars(end, buffer + sizeof buffer, sequence).ptr;
  return {buffer, static_cast<std::size_t>(end - buffer)};
}

// Empty when the answer is right, else what was wrong with it.
std::string_view check_envelope(std::string_view line, ActionKind kind, std::string_view id,
                                EngineAnswers engines) {
  if (!line.starts_with(k_answer_head)) return "not an answer envelope";
  const std::string_view rest = line.substr(k_answer_head.size());
  // A malformed line gives the server no usable id to echo, so its answer is matched by position
  // alone: the sequence says that this answer is due to be the malformed one.
  const std::string_view expected_id = kind == ActionKind::malformed ? "unknown" : id;
  // Checking the closing quote stops a prefix from passing: without it an answer for 1-10 would be
  // accepted where 1-1 was expected.
  if (!rest.starts_with(expected_id) || rest.size() <= expected_id.size() ||
      rest[expected_id.size()] != '"') {
    return "request_id differs (lost, duplicated or out of order)";
  }
  // This is a text search, not a JSON parse: the first status member after the id is taken as the
  // envelope's. Scanning stops there, so a long payload after the status costs nothing when the
  // status is ok.
  const std::size_t status_at = rest.find(k_status_key, expected_id.size());
  if (status_at == std::string_view::npos) return "no status";
  const std::string_view status = rest.substr(status_at + k_status_key.size());
  const bool ok = status.starts_with("ok\"");
  const bool error = status.starts_with("error\"");
  switch (kind) {
    case ActionKind::health:
    case ActionKind::calls:
      return ok ? "" : "status is not ok";
    case ActionKind::map:
    case ActionKind::lookup:
      if (ok) return "";
      // The error code is looked for only from the status onwards and only when the options permit
      // it. Any other error from map or lookup still counts as wrong.
      if (error && engines == EngineAnswers::may_be_unsupported &&
          status.find(R"("code":"ADAPTER_ROUTE_FAILED")") != std::string_view::npos) {
        return "";
      }
      return "status is not ok";
    case ActionKind::malformed:
      if (error && status.find(R"("code":"COMMON_BAD_REQUEST")") != std::string_view::npos) {
        return "";
      }
      return "not a COMMON_BAD_REQUEST error";
    case ActionKind::raw:
      break;
  }
  return "";
}

// ---- connections

struct WrongSample {
  std::string why;
  std::string answer;
};

// Each client thread writes to its own instance, and the main thread reads it only after joining
// that thread, so the plain integers need no atomics. `missing` counts requests without an answer,
// while `wrong` counts answers that failed a check.
struct ThreadResult {
  LatencyHistogram latency;
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;
  std::uint64_t wrong = 0;
  std::uint64_t missing = 0;
  std::uint64_t connect_failures = 0;
  std::uint64_t connections_lost = 0;
  std::uint64_t finished_ns = 0;
  std::vector<WrongSample> samples;
  std::string first_failure;
};

// Requests are numbered by `sent` and answers by `answered`, and answers are matched to requests
// purely by order. The difference between the two is the number in flight, which top_up keeps
// within the window. `open` means still taking part in the run: a finished connection has it false
// while its descriptor remains open.
struct Connection {
  int fd = -1;
  std::uint32_t number = 0;
  std::uint64_t sent = 0;
  std::uint64_t answered = 0;
  bool open = false;
  bool writing = false;  // EPOLLOUT is armed: the last write left bytes behind
  // Bytes from 0 to in_length are received and not yet consumed, starting at the beginning of a
  // line. Whatever lies beyond in_length is uninitialised and must not be read.
  std::unique_ptr<char[]> in;
  std::size_t in_capacity = 0;
  std::size_t in_length = 0;
  std::size_t scanned = 0;  // bytes of `in` known to hold no line feed
  std::uint32_t lines_of_answer = 0;  // lines of the answer under way taken so far
  bool answer_is_wrong = false;       // its first line failed the check
  // Bytes before out_written have already gone to the socket. They stay in place until the whole
  // buffer has been sent, then flush resets both together.
  std::string out;
  std::size_t out_written = 0;
  std::unique_ptr<std::uint64_t[]> sent_at;  // by sequence modulo the in-flight window

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // The default member initialisers run first, so fd is -1 when the assignment swaps it. The
  // moved-from object then holds -1 and its destructor closes nothing.
  Connection(Connection&& other) noexcept { *this = std::move(other); }
  Connection& operator=(Connection&& other) noexcept {
    // Swapping keeps every descriptor with exactly one owner. Copying it would let both
    // destructors close the same number, which by then could belong to another socket.
    std::swap(fd, other.fd);
    number = other.number;
    sent = other.sent;
    answered = other.answered;
    open = other.open;
    writing = other.writing;
    in = std::move(other.in);
    in_capacity = other.in_capacity;
    in_length = other.in_length;
    scanned = other.scanned;
    lines_of_answer = other.lines_of_answer;
    answer_is_wrong = other.answer_is_wrong;
    out = std::move(other.out);
    out_written = other.out_written;
    sent_at = std::move(other.sent_at);
    return *this;
  }
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
};

std::string errno_text(int error) { return std::strerror(error); }

// A non-blocking connection to 127.0.0.1:port, or the reason there is none.
int connect_loopback(std::uint16_t port, std::string& why) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = "socket: " + errno_text(errno);
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      why = "connect: " + errno_text(errno);
      ::close(fd);
      return -1;
    }
    // A non-blocking connect normally reports EINPROGRESS and finishes later. The socket turning
    // writable means only that the attempt is over, so SO_ERROR is read afterwards to learn
    // whether it succeeded, for example to find a refused connection.
    pollfd waiting{fd, POLLOUT, 0};
    int ready = 0;
    // A signal restarts the wait with the full ten seconds, so the limit applies to one
    // uninterrupted wait.
    do {
      ready = ::poll(&waiting, 1, k_connect_timeout_ms);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t length = sizeof error;
    if (ready == 0) {
      error = ETIMEDOUT;
    } else if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      error = errno;
    }
    if (error != 0) {
      why = "connect: " + errno_text(error);
      ::close(fd);
      return -1;
    }
  }
  // Without this, Nagle's algorithm could hold back a small request until earlier data is
  // acknowledged, and that delay would appear as server latency.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Shared by all client threads through a const reference. The pointers are set before the threads
// exist, and the times are written by the main thread while the clients wait on the start latch,
// whose opening makes the writes visible to them. A stop_issuing_ns of 0 means no time limit on
// issuing.
struct RunPlan {
  const Options* options;
  const RequestTails* tails;
  const std::vector<ActionKind>* pattern;
  std::uint64_t requests;
  std::uint64_t start_ns = 0;  // set by the main thread before the start latch opens
  std::uint64_t stop_issuing_ns = 0;
  std::uint64_t give_up_ns = 0;
};

class ClientThread {
 public:
  // Keeps references only, so the plan and the result must outlive this object, and the vector
  // holding the results must not be resized while clients exist.
  ClientThread(const RunPlan& plan, ThreadResult& result) : plan_(plan), result_(result) {}

  // Runs on the client's own thread before the start latch, so connection setup stays out of the
  // measured time. A failed connection gets no entry in connections_ and its requests are not
  // added to `missing`; the failure count alone makes the exit status 1.
  void connect_all(const std::vector<std::uint32_t>& numbers) {
    const std::size_t window = plan_.options->inflight;
    // Room for a full window of the longest request, taking 48, the size of format_id's buffer, as
    // the bound on an id. With a window of 16 and a longest tail of 100 bytes that is 16 * (head +
    // 148).
    const std::size_t out_bytes = window * (k_request_head.size() + 48 + plan_.tails->longest());
    connections_.reserve(numbers.size());
    for (const std::uint32_t number : numbers) {
      std::string why;
      const int fd = connect_loopback(plan_.options->port, why);
      if (fd < 0) {
        ++result_.connect_failures;
        // Only the first reason is kept, since later failures often repeat it or follow from it.
        if (result_.first_failure.empty()) result_.first_failure = why;
        continue;
      }
      Connection& c = connections_.emplace_back();
      c.fd = fd;
      c.number = number;
      c.open = true;
      c.out.reserve(out_bytes);
      // One timestamp slot for each request that can be in flight, so the memory depends on the
      // window and not on the length of the run.
      c.sent_at = std::make_unique<std::uint64_t[]>(window);
    }
  }

  // Drives the thread's connections until none is active or the give-up time passes. Each starts
  // with a full window. After that, sending is driven by answers: receive takes what arrived, tops
  // the window up and flushes.
  void run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
      result_.first_failure = "epoll_create1: " + errno_text(errno);
      for (Connection& c : connections_) c.open = false;
      result_.missing += plan_.requests * connections_.size();
      return;
    }
    for (std::size_t i = 0; i < connections_.size(); ++i) {
      Connection& c = connections_[i];
      epoll_event event{};
      event.events = EPOLLIN;
      // Events carry the index into connections_, and arm_write works out the same index again. It
      // stays valid because the vector is neither grown nor reordered between connect_all and
      // close_all.
      event.data.u64 = i;
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &event) != 0) {
        lose(c, "epoll_ctl: " + errno_text(errno));
        continue;
      }
      ++active_;
      c.in = std::make_unique_for_overwrite<char[]>(k_initial_read_buffer);
      c.in_capacity = k_initial_read_buffer;
      top_up(c, now_ns());
      flush(c);
      // With --requests 0 nothing is sent, so no answer would ever wake this connection. It is
      // finished here, which lets the loop below end at once while the socket remains open for an
      // idle hold.
      if (c.open && is_finished(c, now_ns())) finish(c);
    }
    // epoll_wait rejects a capacity of zero, hence the minimum of one for a thread whose
    // connections all failed.
    std::vector<epoll_event> events(std::max<std::size_t>(connections_.size(), 1));
    while (active_ > 0) {
      const std::uint64_t now = now_ns();
      if (now >= plan_.give_up_ns) break;
      // Adding 1 ms avoids a zero timeout, and so a busy loop, during the last millisecond. The
      // cap of 100 ms makes the loop look at the clock even when no event arrives, which is what
      // notices the end of --duration on a quiet connection.
      const auto wait_ms = static_cast<int>(
          std::min<std::uint64_t>((plan_.give_up_ns - now) / 1'000'000 + 1, 100));
      const int ready = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                     wait_ms);
      if (ready < 0 && errno != EINTR) {
        result_.first_failure = "epoll_wait: " + errno_text(errno);
        break;
      }
      for (int i = 0; i < ready; ++i) {
        Connection& c = connections_[events[i].data.u64];
        if (!c.open) continue;
        // Errors and hang-ups go through receive as well, so answers that arrived before the close
        // are still read and counted, and recv then reports the reason.
        if ((events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) receive(c);
        if (c.open && (events[i].events & EPOLLOUT) != 0) flush(c);
      }
      // Connections waiting only for the issuing window to close finish here.
      if (plan_.stop_issuing_ns != 0 && now_ns() >= plan_.stop_issuing_ns) {
        for (Connection& c : connections_) {
          if (c.open && c.answered == c.sent) finish(c);
        }
      }
    }
    // Connections are still open here only if the loop was left early, by the give-up time or an
    // epoll failure. What they sent without getting an answer counts as missing.
    for (Connection& c : connections_) {
      if (c.open) {
        result_.missing += c.sent - c.answered;
        c.open = false;
      }
    }
    result_.finished_ns = std::max(result_.finished_ns, last_answer_ns_);
    ::close(epoll_);
    epoll_ = -1;
  }

  // Sockets stay open until this is called, so that idle connections can be held.
  void close_all() { connections_.clear(); }

 private:
  bool may_issue(std::uint64_t now) const {
    return plan_.stop_issuing_ns == 0 || now < plan_.stop_issuing_ns;
  }

  // A connection is done when nothing is in flight and nothing more will be sent, either because
  // its quota is used up or because the issuing time is over.
  bool is_finished(const Connection& c, std::uint64_t now) const {
    return c.answered == c.sent && (c.sent == plan_.requests || !may_issue(now));
  }

  // Fills the window by appending requests to `out`, without sending them; flush must follow. With
  // a window of 4, sent 10 and answered 8, two requests are appended.
  void top_up(Connection& c, std::uint64_t now) {
    if (!may_issue(now)) return;
    const std::uint64_t window = plan_.options->inflight;
    const std::vector<ActionKind>& pattern = *plan_.pattern;
    while (c.sent < plan_.requests && c.sent - c.answered < window) {
      // Adding the connection number makes connections start at different points of the pattern,
      // so they don't all send the same kind at once. answer() repeats this formula to know what
      // to expect, and the two must stay identical. In a pattern of four, connection 2's request 1
      // is entry 3.
      const ActionKind kind = pattern[(c.sent + c.number) % pattern.size()];
      if (kind != ActionKind::raw) {
        char id[48];
        c.out.append(k_request_head).append(format_id(id, c.number, c.sent));
      }
      c.out.append(plan_.tails->of(kind));
      // The time is taken before the send, so a latency includes any wait in `out` while the
      // socket is full. A slot is reused only after its answer: with a window of 4, request 5
      // takes slot 1 again, which it can do only once request 1 was answered.
      c.sent_at[c.sent % window] = now;
      ++c.sent;
      ++result_.sent;
    }
  }

  void flush(Connection& c) {
    // Sends until the buffer is empty or the socket is full. In the second case EPOLLOUT is armed
    // and the run loop calls back here, continuing at out_written, so a request cut in the middle
    // is completed with no byte repeated.
    while (c.out_written < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.out_written, c.out.size() - c.out_written,
                               MSG_NOSIGNAL);
      if (n > 0) {
        c.out_written += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        arm_write(c, true);
        return;
      }
      // A send that returns 0 for a non-empty buffer sets no errno, so EPIPE stands in for the
      // reason.
      lose(c, "send: " + errno_text(n < 0 ? errno : EPIPE));
      return;
    }
    c.out.clear();
    c.out_written = 0;
    arm_write(c, false);
  }

  void arm_write(Connection& c, bool on) {
    // Skips the system call when nothing changes, which is the usual case of a buffer sent in one
    // go. EPOLLOUT must be off while there is nothing to write: epoll is level-triggered here and
    // would report a writable socket again and again.
    if (c.writing == on) return;
    epoll_event event{};
    event.events = EPOLLIN | (on ? EPOLLOUT : 0U);
    event.data.u64 = static_cast<std::uint64_t>(&c - connections_.data());
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
    c.writing = on;
  }

  void receive(Connection& c) {
    // The bound of 16 reads lets the thread's other connections have a turn when one server socket
    // delivers without pause. Bytes left behind are reported again by the next epoll_wait.
    for (int reads = 0; reads < 16 && c.open; ++reads) {
      // take_lines has already removed every complete line, so a full buffer means a single
      // unfinished line fills it and it has to grow.
      if (c.in_length == c.in_capacity && !grow(c)) return;
      const ssize_t n = ::recv(c.fd, c.in.get() + c.in_length, c.in_capacity - c.in_length, 0);
      if (n == 0) {
        // A close with nothing in flight passes an empty reason, so it is not reported as a lost
        // connection. lose still counts the requests that remained to be sent.
        lose(c, c.answered < c.sent ? "the server closed the connection" : "");
        return;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        lose(c, "recv: " + errno_text(errno));
        return;
      }
      c.in_length += static_cast<std::size_t>(n);
      take_lines(c);
      // A read that fills less than half the buffer is taken to have emptied the socket, saving a
      // recv that would return EAGAIN. A wrong guess costs only another round through epoll.
      if (static_cast<std::size_t>(n) < c.in_capacity / 2) break;  // drained for now
    }
    if (!c.open) return;
    const std::uint64_t now = now_ns();
    // The window is refilled once after all reads, not after each answer, so the replacements for
    // a batch of answers go out together in as few sends as possible.
    top_up(c, now);
    flush(c);
    if (c.open && is_finished(c, now)) finish(c);
  }

  bool grow(Connection& c) {
    if (c.in_capacity >= k_max_answer_bytes) {
      lose(c, "an answer line exceeds " + std::to_string(k_max_answer_bytes) + " bytes");
      return false;
    }
    // Old and new buffer exist side by side during the copy. `scanned` and in_length are offsets,
    // not pointers, so they remain right after the swap.
    auto bigger = std::make_unique_for_overwrite<char[]>(c.in_capacity * 2);
    std::memcpy(bigger.get(), c.in.get(), c.in_length);
    c.in = std::move(bigger);
    c.in_capacity *= 2;
    return true;
  }

  void take_lines(Connection& c) {
    std::size_t line_start = 0;
    // One clock reading serves all lines in the buffer: they came with the same reads, and this
    // avoids a clock call for each answer.
    const std::uint64_t now = now_ns();
    for (;;) {
      // The search starts at `scanned`, not at the start of the line, so a long answer arriving in
      // many pieces is searched once overall and not from its beginning after each read.
      const void* feed = std::memchr(c.in.get() + c.scanned, '\n', c.in_length - c.scanned);
      if (feed == nullptr) break;
      const auto end = static_cast<std::size_t>(static_cast<const char*>(feed) - c.in.get());
      std::string_view line(c.in.get() + line_start, end - line_start);
      // Protocols such as that of redis end lines with a carriage return and a line feed. Dropping
      // the former keeps it out of the checks and the printed samples.
      if (line.ends_with('\r')) line.remove_suffix(1);
      take_answer_line(c, line, now);
      line_start = end + 1;
      c.scanned = line_start;
    }
    if (line_start > 0) {
      // Moves the unfinished rest to the front once per call instead of once per line. With 100
      // bytes and the last line feed at offset 59, the 40 bytes from offset 60 move to 0, and
      // in_length and `scanned` both become 40.
      std::memmove(c.in.get(), c.in.get() + line_start, c.in_length - line_start);
      c.in_length -= line_start;
    }
    c.scanned = c.in_length;
  }

  // An answer of several lines is checked by its first and counted at its last.
  void take_answer_line(Connection& c, std::string_view line, std::uint64_t now) {
    // More than one line per answer is accepted only together with --raw, which itself requires
    // --expect. That is why this path makes no envelope check.
    const std::uint32_t lines = plan_.options->answer_lines;
    if (lines == 1) {
      answer(c, line, now);
      return;
    }
    if (c.lines_of_answer == 0) {
      c.answer_is_wrong = plan_.options->expect &&
                          line.find(*plan_.options->expect) == std::string_view::npos;
      if (c.answer_is_wrong) note_wrong("the expected text is missing", line);
    }
    if (++c.lines_of_answer < lines) return;
    c.lines_of_answer = 0;
    if (c.answered == c.sent) {
      note_wrong("an answer to no request", line);
      return;
    }
    const std::uint64_t sequence = c.answered++;
    result_.latency.record(now - c.sent_at[sequence % plan_.options->inflight]);
    ++result_.answered;
    last_answer_ns_ = now;
  }

  // Handles an answer of one line: it takes the oldest unanswered request, records the latency,
  // then checks the content. A wrong answer therefore still counts as answered and still enters
  // the latency figures.
  void answer(Connection& c, std::string_view line, std::uint64_t now) {
    // An extra line must not raise `answered` above `sent`: their unsigned difference would wrap
    // to a huge number in flight, top_up would stop sending and the missing count would be
    // nonsense.
    if (c.answered == c.sent) {
      note_wrong("an answer to no request", line);
      return;
    }
    const std::uint64_t sequence = c.answered++;
    const std::uint64_t window = plan_.options->inflight;
    result_.latency.record(now - c.sent_at[sequence % window]);
    ++result_.answered;
    last_answer_ns_ = now;
    const ActionKind kind = (*plan_.pattern)[(sequence + c.number) % plan_.pattern->size()];
    std::string_view why;
    if (kind != ActionKind::raw) {
      char id[48];
      why = check_envelope(line, kind, format_id(id, c.number, sequence), plan_.options->engines);
    }
    if (why.empty() && plan_.options->expect &&
        line.find(*plan_.options->expect) == std::string_view::npos) {
      why = "the expected text is missing";
    }
    if (!why.empty()) note_wrong(why, line);
  }

  void note_wrong(std::string_view why, std::string_view line) {
    ++result_.wrong;
    if (result_.samples.size() < k_wrong_samples_per_thread) {
      result_.samples.push_back({std::string(why), std::string(line.substr(0, k_sample_bytes))});
    }
  }

  // Stops watching the connection but leaves the socket open, since an idle hold needs it. The
  // descriptor is closed when close_all destroys the connection.
  void finish(Connection& c) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    c.open = false;
    --active_;
  }

  // With 100 requests planned, 40 sent and 38 answered, losing the connection adds 2 missing
  // answers for those in flight and 60 for those never sent. Once the issuing time is over the 60
  // are no longer due, and only the 2 are added.
  void lose(Connection& c, const std::string& why) {
    if (!why.empty()) {
      ++result_.connections_lost;
      if (result_.first_failure.empty()) result_.first_failure = why;
    }
    result_.missing += c.sent - c.answered;
    // Requests that were due but never sent are missing answers too.
    if (may_issue(now_ns())) result_.missing += plan_.requests - c.sent;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    c.open = false;
    --active_;
  }

  // The plan is read-only here, and the members below are used by one thread at a time: the
  // client's own until it is joined, then the main thread, which calls close_all.
  const RunPlan& plan_;
  ThreadResult& result_;
  std::vector<Connection> connections_;
  int epoll_ = -1;
  std::size_t active_ = 0;
  std::uint64_t last_answer_ns_ = 0;
};

// ---- the server's figures

struct ServerSample {
  bool valid = false;
  double cpu_s = 0;
  std::uint64_t rss_kib = 0;
  std::uint64_t hwm_kib = 0;
};

std::string read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  // /proc files report no useful size, so the text is gathered until read returns 0. A read error
  // ends the loop too, leaving what was read so far.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(fd);
  return text;
}

// Takes the first number after the key, so "VmRSS:     5120 kB" gives 5120. A missing key gives 0,
// which looks the same as a real zero.
std::uint64_t status_kib(const std::string& status, std::string_view key) {
  const std::size_t at = status.find(key);
  if (at == std::string::npos) return 0;
  std::size_t digits = status.find_first_of("0123456789", at);
  std::uint64_t value = 0;
  if (digits != std::string::npos) {
    std::from_chars(status.data() + digits, status.data() + status.size(), value);
  }
  return value;
}

ServerSample sample_server(int pid) {
  ServerSample sample;
  // Without --pid the sample stays invalid, so run() can call this at every stage without asking
  // whether sampling was requested.
  if (pid <= 0) return sample;
  const std::string prefix = "/proc/" + std::to_string(pid);
  const std::string stat = read_small_file(prefix + "/stat");
  const std::string status = read_small_file(prefix + "/status");
  // The command name may hold spaces and parentheses: fields are counted after the last ')'.
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos || status.empty()) return sample;
  std::int64_t fields[13] = {};  // state is field 0 here, utime 11 and stime 12
  const char* at = stat.data() + name_end + 1;
  const char* end = stat.data() + stat.size();
  for (std::int64_t& field : fields) {
    while (at < end && *at == ' ') ++at;
    const char* token_end = std::find(at, end, ' ');
    std::from_chars(at, token_end, field);  // the state letter and tpgid -1 need no value
    at = token_end;
  }
  // The kernel reports CPU time in clock ticks: at 100 ticks a second, utime 250 and stime 50 make
  // 3 seconds. A short run can therefore show a coarse or even zero figure.
  const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  sample.cpu_s = static_cast<double>(fields[11] + fields[12]) / ticks;
  sample.rss_kib = status_kib(status, "VmRSS:");
  sample.hwm_kib = status_kib(status, "VmHWM:");
  sample.valid = true;
  return sample;
}

double own_cpu_s() {
  // Covers all threads of this process, user and system time together. run() takes a difference
  // around the measured part, so time spent connecting is left out.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// ---- the warm-up before the run

// Sends one system.warmup and waits for its answer; empty when it answered "ok".
std::string send_warmup(const Options& options) {
  std::string why;
  const int fd = connect_loopback(options.port, why);
  if (fd < 0) return why;
  const std::string line = std::string(k_request_head) +
                           R"(warmup","trace_id":"load","source":"load","target":"repo",)"
                           R"("action":"system.warmup","payload":{"project_root":)" +
                           json_string(*options.warmup_root) + "}}\n";
  std::string answer;
  // A single deadline covers both sending and waiting. The polls below last at most 100 ms so that
  // it is checked regularly even when the server stays silent.
  const std::uint64_t deadline =
      now_ns() + static_cast<std::uint64_t>(options.timeout_s * 1e9);
  std::size_t written = 0;
  while (written < line.size() && why.empty()) {
    const ssize_t n = ::send(fd, line.data() + written, line.size() - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd waiting{fd, POLLOUT, 0};
      ::poll(&waiting, 1, 100);
    } else {
      why = "warm-up send: " + errno_text(errno);
    }
    if (now_ns() > deadline) why = "warm-up send timed out";
  }
  while (why.empty() && answer.find('\n') == std::string::npos) {
    if (now_ns() > deadline) {
      why = "no warm-up answer in time";
      break;
    }
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 100) <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) why = "the server closed the warm-up connection";
    if (n < 0 && errno != EAGAIN && errno != EINTR) why = "warm-up recv: " + errno_text(errno);
    if (n > 0) answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The request asked for the id "warmup", and the health kind brings the plain rule that the
  // status must be ok. An empty `why` at this point means the receive loop ended because a line
  // feed arrived, so the substring is a complete line.
  if (why.empty() && check_envelope(answer.substr(0, answer.find('\n')), ActionKind::health,
                                    "warmup", EngineAnswers::must_succeed) != "") {
    why = "the warm-up failed: " + answer.substr(0, std::min<std::size_t>(answer.size(), 300));
  }
  return why;
}

// ---- options

template <typename Number>
bool parse_number(std::string_view text, Number& value) {
  // The whole text must be consumed: "10x" stops at the x and fails, and an empty text fails as
  // well. A value too large for the type is an error, so 70000 is refused for the 16-bit port, and
  // unsigned types refuse a minus sign.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size();
}

bool parse_seconds(std::string_view text, double& value) {
  // The comparisons also reject what from_chars accepts for a double but no timer can use: nan
  // fails the first and inf the second. The limit of one day keeps the later conversion to
  // nanoseconds well inside 64 bits.
  return parse_number(text, value) && value >= 0 && value <= 24 * 3600;
}

std::optional<MixEntry> parse_mix_entry(std::string_view item) {
  struct Known {
    std::string_view name;
    ActionKind kind;
  };
  static constexpr Known k_known[] = {{"health", ActionKind::health},
                                      {"calls", ActionKind::calls},
                                      {"map", ActionKind::map},
                                      {"lookup", ActionKind::lookup},
                                      {"malformed", ActionKind::malformed}};
  // Without a colon, substr(0, npos) is the whole item and the weight stays 1, so "map" and
  // "map:1" mean the same. "map:" is refused, because an empty weight is not a number.
  const std::size_t colon = item.find(':');
  const std::string_view name = item.substr(0, colon);
  unsigned weight = 1;
  if (colon != std::string_view::npos &&
      (!parse_number(item.substr(colon + 1), weight) || weight == 0 || weight > 1000)) {
    return std::nullopt;
  }
  for (const Known& known : k_known) {
    if (known.name == name) return MixEntry{known.kind, known.name, weight};
  }
  return std::nullopt;
}

// The options, or an empty value after a message on standard error.
std::optional<Options> parse_options(int argc, char** argv, bool& help) {
  Options options;
  bool requests_given = false;
  const auto fail = [](const std::string& text) {
    std::fprintf(stderr, "vexa_load: %s (see --help)\n", text.c_str());
    return std::optional<Options>();
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      help = true;
      return options;
    }
    if (flag == "--allow-unsupported") {
      options.engines = EngineAnswers::may_be_unsupported;
      continue;
    }
    if (flag == "--kv") {
      options.output = OutputForm::key_values;
      continue;
    }
    // Options without a value are handled above this line, because everything below consumes the
    // next argument. A new flag that takes no value has to be added above, or it would swallow the
    // option after it.
    if (i + 1 >= argc) return fail("unknown option or missing value: " + std::string(flag));
    const std::string_view value = argv[++i];
    bool ok = true;
    if (flag == "--port") {
      ok = parse_number(value, options.port) && options.port != 0;
    } else if (flag == "--connections") {
      ok = parse_number(value, options.connections) && options.connections > 0 &&
           options.connections <= 1'000'000;
    } else if (flag == "--requests") {
      std::uint64_t requests = 0;
      ok = parse_number(value, requests);
      options.requests = requests;
      requests_given = true;
    } else if (flag == "--inflight") {
      ok = parse_number(value, options.inflight) && options.inflight > 0 &&
           options.inflight <= 65536;
    } else if (flag == "--threads") {
      ok = parse_number(value, options.threads) && options.threads > 0 && options.threads <= 1024;
    } else if (flag == "--duration") {
      ok = parse_seconds(value, options.duration_s);
    } else if (flag == "--timeout") {
      ok = parse_seconds(value, options.timeout_s) && options.timeout_s > 0;
    } else if (flag == "--mix") {
      // Stored as text and parsed after the loop, so a repeated --mix replaces the earlier one
      // instead of adding to it, and the mix is ignored when --raw is given, wherever that stands.
      options.mix_text = value;
    } else if (flag == "--root") {
      options.root = value;
    } else if (flag == "--symbol") {
      options.symbol = value;
    } else if (flag == "--warmup") {
      options.warmup_root = std::string(value);
    } else if (flag == "--raw") {
      options.raw = std::string(value);
      ok = options.raw->find('\n') == std::string::npos;
    } else if (flag == "--expect") {
      options.expect = std::string(value);
    } else if (flag == "--answer-lines") {
      ok = parse_number(value, options.answer_lines) && options.answer_lines > 0 &&
           options.answer_lines <= 64;
    } else if (flag == "--idle") {
      ok = parse_seconds(value, options.idle_s);
      options.idle = true;
    } else if (flag == "--pid") {
      ok = parse_number(value, options.pid) && options.pid > 0;
    } else if (flag == "--label") {
      options.label = value;
    } else {
      return fail("unknown option: " + std::string(flag));
    }
    if (!ok) return fail("bad value for " + std::string(flag) + ": " + std::string(value));
  }
  if (options.port == 0) return fail("--port is required");
  // The default depends on --idle, which may come later on the command line, so it can be settled
  // only after the loop.
  if (!requests_given) options.requests = options.idle ? 1 : 1000;
  if (options.raw && !options.expect) return fail("--raw needs --expect");
  if (options.answer_lines != 1 && !options.raw) return fail("--answer-lines needs --raw");
  if (!options.raw) {
    std::string_view rest = options.mix_text;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      const std::optional<MixEntry> entry = parse_mix_entry(item);
      if (!entry) return fail("bad --mix entry: " + std::string(item));
      options.mix.push_back(*entry);
      // The rest becomes empty after the last item, which ends the loop. A trailing comma is
      // therefore accepted, while an empty item before another, as in "health,,map", fails as an
      // unknown name.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    if (options.mix.empty()) return fail("--mix is empty");
  }
  if (options.threads == 0) options.threads = std::min<std::uint32_t>(options.connections, 4);
  // With more threads than connections some would have nothing to do. --connections 2 --threads 8
  // runs two threads, and because connections are at least 1, so are threads.
  options.threads = std::min(options.threads, options.connections);
  return options;
}

// Every connection needs a descriptor; the soft limit is often far below what is allowed.
void raise_open_files_limit() {
  rlimit limit{};
  // Raising the soft limit up to the hard one needs no privilege. A failure is ignored:
  // connections beyond the limit then fail in connect_loopback and are counted and explained
  // there.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void sleep_s(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// ---- the run

struct Totals {
  LatencyHistogram latency;
  std::uint64_t sent = 0, answered = 0, wrong = 0, missing = 0, connect_failures = 0,
                connections_lost = 0;
  std::string first_failure;
  std::vector<WrongSample> samples;
};

std::string mix_description(const Options& options) {
  if (options.raw) return "raw " + json_string(*options.raw);
  std::string text;
  for (const MixEntry& entry : options.mix) {
    if (!text.empty()) text += ',';
    text += entry.name;
    if (entry.weight != 1) text += ':' + std::to_string(entry.weight);
  }
  return text;
}

// The order of steps matters: warm-up, memory sample, connecting, then the samples and clock
// readings right before the start latch. The closing samples come straight after the join, before
// results are merged, so that neither connecting nor reporting is charged to the run.
int run(const Options& options) {
  std::signal(SIGPIPE, SIG_IGN);
  raise_open_files_limit();

  if (options.warmup_root) {
    const std::string why = send_warmup(options);
    if (!why.empty()) {
      std::fprintf(stderr, "vexa_load: %s\n", why.c_str());
      return 1;
    }
  }

  const RequestTails tails = make_tails(options);
  const std::vector<ActionKind> pattern = make_pattern(options);
  RunPlan plan{&options, &tails, &pattern, *options.requests};
  const ServerSample before_connect = sample_server(options.pid);

  // Sized once and not changed afterwards, because the clients hold references to its elements.
  std::vector<ThreadResult> results(options.threads);
  std::vector<std::unique_ptr<ClientThread>> clients;
  for (ThreadResult& result : results) {
    clients.push_back(std::make_unique<ClientThread>(plan, result));
  }
  std::latch connected(options.threads);
  std::latch start(1);
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < options.threads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::uint32_t> numbers;
      // Deals the connection numbers out in turn: with 10 connections and 4 threads, thread 1 gets
      // 1, 5 and 9. Shares differ by at most one, and numbers are unique across threads, as the
      // request ids require.
      for (std::uint32_t n = t; n < options.connections; n += options.threads) {
        numbers.push_back(n);
      }
      clients[t]->connect_all(numbers);
      // Counted down even when connections failed, since the main thread waits for every client
      // here and would otherwise hang.
      connected.count_down();
      start.wait();
      clients[t]->run();
    });
  }
  connected.wait();
  const ServerSample before = sample_server(options.pid);
  const double client_cpu_before = own_cpu_s();
  plan.start_ns = now_ns();
  if (options.duration_s > 0) {
    plan.stop_issuing_ns = plan.start_ns + static_cast<std::uint64_t>(options.duration_s * 1e9);
  }
  plan.give_up_ns = plan.start_ns + static_cast<std::uint64_t>(options.timeout_s * 1e9);
  // The times in the plan must be set before this line, because the clients read them without a
  // lock as soon as the latch opens.
  start.count_down();
  for (std::thread& thread : threads) thread.join();
  const ServerSample after = sample_server(options.pid);
  const double client_cpu = own_cpu_s() - client_cpu_before;

  Totals totals;
  // Starting from start_ns means a run without answers gives an elapsed time of 0, for which the
  // rates below are reported as 0 instead of being divided.
  std::uint64_t finished_ns = plan.start_ns;
  for (ThreadResult& result : results) {
    totals.latency.merge(result.latency);
    totals.sent += result.sent;
    totals.answered += result.answered;
    totals.wrong += result.wrong;
    totals.missing += result.missing;
    totals.connect_failures += result.connect_failures;
    totals.connections_lost += result.connections_lost;
    if (totals.first_failure.empty()) totals.first_failure = result.first_failure;
    for (WrongSample& sample : result.samples) totals.samples.push_back(std::move(sample));
    finished_ns = std::max(finished_ns, result.finished_ns);
  }
  // The run ends with the last answer, not with the join, so waiting for a timeout or for the end
  // of --duration does not lower the reported rate.
  const double elapsed_s = static_cast<double>(finished_ns - plan.start_ns) / 1e9;
  const double rps = elapsed_s > 0 ? static_cast<double>(totals.answered) / elapsed_s : 0;

  ServerSample held;
  ServerSample closed;
  if (options.idle) {
    sleep_s(options.idle_s);
    held = sample_server(options.pid);
  }
  // The clients are kept until here so that their sockets stay open through the idle hold. Their
  // threads have been joined, so the main thread may close everything.
  for (auto& client : clients) client->close_all();
  if (options.idle && options.pid > 0) {
    sleep_s(1.0);  // the server frees a connection only after it has seen the close
    closed = sample_server(options.pid);
  }

  const double us = 1e-3;
  const double p50 = totals.latency.quantile_ns(0.50) * us;
  const double p99 = totals.latency.quantile_ns(0.99) * us;
  const double p999 = totals.latency.quantile_ns(0.999) * us;
  const double max = static_cast<double>(totals.latency.max()) * us;
  const double server_cpu = after.valid && before.valid ? after.cpu_s - before.cpu_s : 0;
  const double cpu_per_request_us =
      totals.answered > 0 ? server_cpu * 1e6 / static_cast<double>(totals.answered) : 0;
  // The share of its threads' time that the client spent on the CPU: 3 s of CPU over 2 s with 2
  // threads is 0.75. Near 1, the client itself may be what limits the throughput.
  const double client_busy = elapsed_s > 0 ? client_cpu / (elapsed_s * options.threads) : 0;
  // Divides the server's memory growth by the connections that were made: from 10000 to 14000 KiB
  // with 1000 connections is 4096 bytes each. The subtraction is done in double because memory may
  // have shrunk, which unsigned integers would turn into a huge number.
  const auto per_connection_bytes = [&](const ServerSample& base) {
    const std::uint64_t open = options.connections - totals.connect_failures;
    if (!held.valid || !base.valid || open == 0) return 0.0;
    return (static_cast<double>(held.rss_kib) - static_cast<double>(base.rss_kib)) * 1024.0 /
           static_cast<double>(open);
  };

  if (options.output == OutputForm::key_values) {
    std::string line;
    char field[160];
    // Formats one key=value pair and puts a space before it unless it is the first. The buffer
    // suits short numeric fields, and a longer one would be cut; the label, of unknown length, is
    // placed in the line directly for that reason.
    const auto add = [&](const char* format, auto... values) {
      std::snprintf(field, sizeof field, format, values...);
      if (!line.empty()) line += ' ';
      line += field;
    };
    if (!options.label.empty()) line = "label=" + options.label;
    add("connections=%u", options.connections);
    add("inflight=%u", options.inflight);
    add("threads=%u", options.threads);
    add("answered=%llu", static_cast<unsigned long long>(totals.answered));
    add("seconds=%.3f", elapsed_s);
    add("rps=%.0f", rps);
    add("p50_us=%.1f", p50);
    add("p99_us=%.1f", p99);
    add("p999_us=%.1f", p999);
    add("max_us=%.1f", max);
    add("wrong=%llu", static_cast<unsigned long long>(totals.wrong));
    add("missing=%llu", static_cast<unsigned long long>(totals.missing));
    add("connect_failures=%llu", static_cast<unsigned long long>(totals.connect_failures));
    add("client_busy=%.2f", client_busy);
    // Server keys appear only when there are figures, so a reader of this line should look fields
    // up by key and not by position.
    if (after.valid) {
      add("server_cpu_s=%.2f", server_cpu);
      add("server_cpu_us_per_request=%.2f", cpu_per_request_us);
      add("server_rss_kib=%llu", static_cast<unsigned long long>(after.rss_kib));
      add("server_hwm_kib=%llu", static_cast<unsigned long long>(after.hwm_kib));
    }
    if (options.idle && held.valid) {
      add("rss_before_kib=%llu", static_cast<unsigned long long>(before_connect.rss_kib));
      add("rss_held_kib=%llu", static_cast<unsigned long long>(held.rss_kib));
      add("rss_closed_kib=%llu", static_cast<unsigned long long>(closed.rss_kib));
      add("bytes_per_connection=%.0f", per_connection_bytes(before_connect));
    }
    std::printf("%s\n", line.c_str());
  } else {
    std::printf("vexa_load: %u connections x %llu requests, %u in flight, %u threads, %s\n",
                options.connections, static_cast<unsigned long long>(*options.requests),
                options.inflight, options.threads, mix_description(options).c_str());
    std::printf("requests: %llu answered in %.3f s = %.0f req/s\n",
                static_cast<unsigned long long>(totals.answered), elapsed_s, rps);
    std::printf("latency:  p50 %.1f us, p99 %.1f us, p99.9 %.1f us, max %.1f us\n", p50, p99,
                p999, max);
    std::printf("answers:  %llu wrong, %llu missing; %llu connect failures, %llu lost\n",
                static_cast<unsigned long long>(totals.wrong),
                static_cast<unsigned long long>(totals.missing),
                static_cast<unsigned long long>(totals.connect_failures),
                static_cast<unsigned long long>(totals.connections_lost));
    std::printf("client:   %.2f s CPU, %.0f %% of %u threads\n", client_cpu, client_busy * 100,
                options.threads);
    if (after.valid) {
      std::printf("server:   %.2f s CPU = %.2f us/request; RSS %llu KiB, peak %llu KiB\n",
                  server_cpu, cpu_per_request_us, static_cast<unsigned long long>(after.rss_kib),
                  static_cast<unsigned long long>(after.hwm_kib));
    } else if (options.pid > 0) {
      std::printf("server:   no figures from /proc/%d\n", options.pid);
    }
    if (options.idle && held.valid) {
      std::printf("idle:     RSS %llu KiB before, %llu KiB with %u connections held %.1f s "
                  "(%.0f bytes each), %llu KiB after they closed\n",
                  static_cast<unsigned long long>(before_connect.rss_kib),
                  static_cast<unsigned long long>(held.rss_kib),
                  options.connections - static_cast<std::uint32_t>(totals.connect_failures),
                  options.idle_s, per_connection_bytes(before_connect),
                  static_cast<unsigned long long>(closed.rss_kib));
    }
  }
  // Samples and failures go to standard error in both output forms, so with --kv standard output
  // remains a single line.
  for (const WrongSample& sample : totals.samples) {
    std::fprintf(stderr, "vexa_load: wrong answer (%s): %s\n", sample.why.c_str(),
                 sample.answer.c_str());
  }
  if (!totals.first_failure.empty()) {
    std::fprintf(stderr, "vexa_load: %s\n", totals.first_failure.c_str());
  }
  std::fflush(stdout);
  // A connection closed by the server spoils the result only through the answers it left missing,
  // so closing after the last answer is no failure.
  const bool all_right =
      totals.wrong == 0 && totals.missing == 0 && totals.connect_failures == 0;
  return all_right ? 0 : 1;
}

}  // namespace

}  // namespace adapter::load

int main(int argc, char** argv) {
  bool help = false;
  const std::optional<adapter::load::Options> options =
      adapter::load::parse_options(argc, argv, help);
  // Help is tested first because parse_options also returns a value in that case, one whose
  // required options may not have been checked, so it must not reach run().
  if (help) {
    std::fwrite(adapter::load::k_usage.data(), 1, adapter::load::k_usage.size(), stdout);
    return 0;
  }
  if (!options) return 2;
  return adapter::load::run(*options);
}
