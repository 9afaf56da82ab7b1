/*
 * Serves MCP over two file descriptors, one JSON-RPC message or batch per line. The reading thread
 * checks each message and answers the simple methods itself; tool calls become jobs that worker
 * threads run. Every outgoing line goes through one outbox to a single writer thread, while a
 * ticker adds progress notices for slow calls. The queues, counters and call states are shared
 * under mutex_, and changed_ announces their changes to all waiting threads. Shutdown first waits
 * until no job or unwritten line is left, and only then stops and joins the threads.
 */
#include "client/mcp_server.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/json_reader.hpp"
#include "base/text.hpp"
#include "client/message_lines.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace adapter {

namespace {

constexpr std::string_view k_server_name = "vexa_call";
constexpr std::string_view k_server_version = "0.2.0";
// Tool results carry structuredContent, and tools an outputSchema, from this revision on.
constexpr std::string_view k_structured_content_since = "2025-06-18";
// How often the ticker looks for calls that are due a progress notice, so a notice can be late by
// about this much.
constexpr auto k_tick = std::chrono::milliseconds(100);

// These four codes are the ones JSON-RPC 2.0 reserves for its own errors.
constexpr int k_parse_error = -32700;
constexpr int k_invalid_request = -32600;
constexpr int k_method_not_found = -32601;
constexpr int k_invalid_params = -32602;

enum class MessageKind { request, notification };

struct RpcError {
  int code;
  std::string message;
};

std::string json_text(std::string_view text) {
  std::string out;
  write_json_string(text, out);
  return out;
}

// The text of the member `key` of an object's text, as the client wrote it: the last one of a
// repeated key, as a decoded tree keeps it. Nothing when the text is not an object or lacks it.
std::optional<std::string_view> raw_member(std::string_view object, std::string_view key) {
  JsonReader reader(object);
  if (reader.at_end() || reader.peek() != '{' || !reader.enter_level()) return std::nullopt;
  std::optional<std::string_view> found;
  bool first = true;
  for (;;) {
    const JsonReader::Step step = reader.next_key(first);
    // The end of the object and a key that cannot be read both stop the scan, and what was found
    // so far is returned.
    if (step != JsonReader::Step::item) break;
    std::string_view name;
    if (!reader.read_string_view(name)) return std::nullopt;
    const bool wanted = name == key;
    if (!reader.read_colon() || reader.at_end()) return std::nullopt;
    const char* const start = reader.position();
    if (!reader.skip_value()) return std::nullopt;
    // Keeps the value exactly as it was written, so an id of 1.0 is echoed as 1.0. The view points
    // into the caller's text and must not outlive it.
    if (wanted)
      found = std::string_view(start, static_cast<std::size_t>(reader.position() - start));
  }
  return found;
}

// The texts of the elements of an array's text.
std::vector<std::string_view> raw_elements(std::string_view array) {
  std::vector<std::string_view> elements;
  JsonReader reader(array);
  if (reader.at_end() || reader.peek() != '[' || !reader.enter_level()) return elements;
  bool first = true;
  while (reader.next_element(first) == JsonReader::Step::item) {
    const char* const start = reader.position();
    if (!reader.skip_value()) break;
    elements.emplace_back(start, static_cast<std::size_t>(reader.position() - start));
  }
  return elements;
}

// The id is put in as it stands and must already be JSON text, with "null" for a message whose id
// is unknown. Only the error message is escaped here.
std::string error_line(std::string_view id, const RpcError& error) {
  return R"({"error":{"code":)" + std::to_string(error.code) + R"(,"message":)" +
         json_text(error.message) + R"(},"id":)" + std::string(id) + R"(,"jsonrpc":"2.0"})";
}

// Both arguments must already be JSON text and are not checked. They must not contain a raw line
// break, because a line is one message to the client.
std::string result_line(std::string_view id, std::string_view result) {
  return R"({"id":)" + std::string(id) + R"(,"jsonrpc":"2.0","result":)" + std::string(result) +
         "}";
}

std::string parse_error_line(std::string_view reason) {
  return error_line("null", {k_parse_error, "Parse error: " + std::string(reason)});
}

// Requests are told apart by their id: a string by its value, a number by its text.
std::string id_key(const JsonValue& id, std::string_view text) {
  // The prefix keeps the string "1" (s1) apart from the number 1 (n1). As numbers go by their
  // text, 1 and 1.0 are different requests.
  if (const std::string* value = id.if_string()) return "s" + *value;
  return "n" + std::string(text);
}

bool is_supported_version(std::string_view version) {
  for (const std::string_view supported : k_mcp_protocol_versions) {
    if (supported == version) return true;
  }
  return false;
}

JsonValue tool_entry(const McpTool& tool, bool with_output_schema) {
  JsonValue entry = JsonValue::object();
  entry.set("name", tool.name);
  entry.set("title", tool.title);
  entry.set("description", tool.description);
  entry.set("inputSchema", tool.input_schema());
  if (with_output_schema) entry.set("outputSchema", tool.output_schema());
  // set returns the stored member, so the hints below are written straight into the entry.
  JsonValue& hints = entry.set("annotations", JsonValue::object());
  hints.set("title", tool.title);
  hints.set("readOnlyHint", tool.is_read_only);
  hints.set("destructiveHint", tool.is_destructive);
  hints.set("idempotentHint", tool.is_idempotent);
  // The tools touch only the local service and the files it serves.
  hints.set("openWorldHint", false);
  return entry;
}

// A failed call carries its text and isError but no structuredContent, even for a client that
// knows it. The structured part is JSON text already and is inserted without escaping.
std::string tool_result(const ToolOutcome& outcome, bool structured) {
  std::string result = R"({"content":[{"text":)" + json_text(outcome.text) + R"(,"type":"text"}])";
  if (outcome.is_error) result += R"(,"isError":true)";
  if (structured && !outcome.is_error && outcome.structured_json) {
    result += R"(,"structuredContent":)" + *outcome.structured_json;
  }
  return result + "}";
}

// Callers pass at least one answer: under JSON-RPC a batch of notifications gets no reply at all,
// not an empty array.
std::string joined_batch(const std::vector<std::string>& answers) {
  std::string joined = "[";
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (i > 0) joined.push_back(',');
    joined.append(answers[i]);
  }
  return joined + "]";
}

// The member `key` of an object, for a handler that takes it over.
JsonValue* mutable_member(JsonValue& object, std::string_view key) {
  JsonValue::Object* members = object.if_object();
  if (members == nullptr) return nullptr;
  const auto found = members->find(key);
  return found == members->end() ? nullptr : &found->second;
}

// Goes on after a partial write with the bytes that are left, and tries again when a signal
// interrupts. A write of zero bytes counts as failure, so the loop cannot spin without progress.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

// One accepted tool call. Its job holds it to run it and in_flight_ holds it so that it can be
// cancelled or reported on, hence the shared pointers. The flags and times change under mutex_,
// but the worker reads the arguments without it while the tool runs.
struct McpServer::Call {
  std::string id_text;
  std::string key;
  const McpTool* tool = nullptr;
  JsonValue arguments;
  std::optional<std::string> progress_token;  // as the client wrote it
  // Settled when the call is accepted, so a later initialize does not change the form of an answer
  // under way.
  bool structured = false;
  std::size_t bytes = 0;  // of its message text, counted in held_bytes_ while holds_room
  bool holds_room = false;
  CallControl control;
  bool started = false;
  bool done = false;
  bool cancelled = false;
  Clock::time_point started_at;
  Clock::time_point next_progress;
  // Number of the last progress notice. It grows by one each time, since MCP wants the value to
  // increase with every notice for a token.
  std::uint64_t progress = 0;
};

// The work of one incoming line. A batch stays one job, so one worker runs its calls in turn and
// can send all the answers together as one array.
struct McpServer::Job {
  std::vector<std::shared_ptr<Call>> calls;
  bool is_batch = false;
  std::vector<std::string> answers;  // of a batch's other messages
};

// A message as far as every method reads it: whether it is a request, and its params.
struct McpServer::Incoming {
  std::string_view raw;  // the message's text, for ids and tokens as the client wrote them
  const JsonValue* id;   // a string or a number; nullptr for a notification
  std::string id_text;   // as written; "null" for a notification
  JsonValue* params;     // an object, or nullptr; a handler may take parts of it
};

// A row of the dispatch table. The handler returns the line to send, or nothing when no answer is
// due or a worker will send it later.
struct McpServer::Method {
  std::string_view name;
  // A request is answered and a notification never is; a message of the other kind does not
  // name this method.
  MessageKind kind;
  // A text member of params that a request cannot do without, or empty.
  std::string_view needs;
  std::optional<std::string> (McpServer::*handle)(const Incoming& message, Job& job);
};

// The `needs` column is checked before a handler is called. This is why answer_initialize and
// queue_tool_call can use params and that member without testing for null.
const McpServer::Method* McpServer::find_method(std::string_view name) {
  static constexpr Method k_methods[] = {
      {"initialize", MessageKind::request, "protocolVersion", &McpServer::answer_initialize},
      {"ping", MessageKind::request, "", &McpServer::answer_ping},
      {"tools/list", MessageKind::request, "", &McpServer::answer_tools_list},
      {"tools/call", MessageKind::request, "name", &McpServer::queue_tool_call},
      {"notifications/cancelled", MessageKind::notification, "", &McpServer::cancel_call},
  };
  for (const Method& method : k_methods) {
    if (method.name == name) return &method;
  }
  return nullptr;
}

McpServer::McpServer(CallSettings settings, LineWriter write_line, std::size_t workers)
    : tools_(std::move(settings)),
      write_line_(std::move(write_line)),
      protocol_version_(k_mcp_protocol_versions[0]),
      worker_count_(std::max<std::size_t>(workers, 1)) {
  // The threads start in the body, when the members they use have been constructed. There is at
  // least one worker even if zero was asked for, because otherwise queued jobs would wait forever.
  threads_.emplace_back([this] { run_writer(); });
  threads_.emplace_back([this] { run_ticker(); });
  for (std::size_t i = 0; i < worker_count_; ++i) {
    threads_.emplace_back([this] { run_worker(); });
  }
}

// Waits for accepted calls and unwritten answers. After an explicit finish() it has nothing left
// to do.
McpServer::~McpServer() { finish(); }

bool McpServer::output_failed() const {
  const std::lock_guard lock(mutex_);
  return output_failed_;
}

std::string McpServer::protocol_version() const {
  const std::lock_guard lock(mutex_);
  return protocol_version_;
}

// The caller must hold mutex_. Once output has failed, lines are dropped so that the outbox does
// not grow with answers nobody can receive.
void McpServer::push_line(std::string line) {
  if (output_failed_) return;
  // The size is counted before the move, and the writer takes the same number off again once the
  // line is written.
  outbox_bytes_ += line.size();
  outbox_.push_back(std::move(line));
  changed_.notify_all();
}

// The caller must hold mutex_. writing_ covers the moment when the writer has taken a line out of
// the outbox but not yet finished it; without it the server would seem idle with an answer still
// unsent.
bool McpServer::is_idle() const {
  return jobs_.empty() && running_jobs_ == 0 && outbox_.empty() && !writing_;
}

void McpServer::wait_until_idle() {
  std::unique_lock lock(mutex_);
  // The second condition lets waiters go once finish() has joined the threads.
  changed_.wait(lock, [&] { return is_idle() || threads_.empty(); });
}

void McpServer::finish() {
  {
    std::unique_lock lock(mutex_);
    if (threads_.empty()) return;
    // stopping_ is set only after the work has run dry, so accepted calls are still answered or
    // cancelled before the threads leave.
    changed_.wait(lock, [&] { return is_idle(); });
    stopping_ = true;
    changed_.notify_all();
  }
  // The lock is released before joining, because each thread needs the mutex to see stopping_ and
  // return.
  for (std::thread& thread : threads_) thread.join();
  const std::lock_guard lock(mutex_);
  threads_.clear();
  changed_.notify_all();
}

void McpServer::refuse_oversized_line() {
  const std::lock_guard lock(mutex_);
  push_line(
      parse_error_line("message exceeds " + std::to_string(k_max_mcp_message_bytes) + " bytes"));
}

void McpServer::handle_line(std::string_view line) {
  {
    // A client that sends on without reading its answers is not read from until it takes them.
    std::unique_lock lock(mutex_);
    // The limit is tested before a line is taken in, so the outbox may pass it. A failed output or
    // a stop also ends the wait, which would otherwise block the reading thread for good.
    changed_.wait(lock, [&] {
      return outbox_bytes_ <= k_max_unwritten_bytes || output_failed_ || stopping_;
    });
  }
  // Checked before decoding because ids and progress tokens are copied from the raw text into
  // answers, which must be valid UTF-8 themselves.
  if (!is_valid_utf8(line)) {
    const std::lock_guard lock(mutex_);
    push_line(parse_error_line("stream did not contain valid UTF-8"));
    return;
  }
  if (is_blank(line)) return;
  dispatch(line);
}

void McpServer::dispatch(std::string_view line) {
  Result<JsonValue> message = decode_json(line);
  if (!message) {
    const std::lock_guard lock(mutex_);
    push_line(parse_error_line(message.error()));
    return;
  }
  auto job = std::make_shared<Job>();
  if (JsonValue::Array* batch = message->if_array()) {
    job->is_batch = true;
    if (batch->empty()) {
      const std::lock_guard lock(mutex_);
      push_line(error_line("null", {k_invalid_request, "Invalid Request: empty batch"}));
      return;
    }
    // Found a second time as raw text, in the same order as the decoded elements, so that texts[i]
    // belongs to element i. An element without a text gets an empty one, from which no member can
    // be read.
    const std::vector<std::string_view> texts = raw_elements(line);
    for (std::size_t i = 0; i < batch->size(); ++i) {
      const std::string_view raw = i < texts.size() ? texts[i] : std::string_view();
      if (std::optional<std::string> answer = answer_or_queue(raw, (*batch)[i], *job)) {
        job->answers.push_back(std::move(*answer));
      }
    }
  } else if (std::optional<std::string> answer = answer_or_queue(line, *message, *job)) {
    job->answers.push_back(std::move(*answer));
  }
  // What the calls took from the message is theirs; the rest of it goes now.
  *message = JsonValue();
  const std::lock_guard lock(mutex_);
  // Answers already made for other parts of a batch stay in the job and go out with its tool
  // calls. The whole job is queued at once, after its last element has been read.
  if (!job->calls.empty()) {
    jobs_.push_back(std::move(job));
    changed_.notify_all();
    return;
  }
  // Notifications alone leave neither calls nor answers, so nothing is sent, for a batch as well.
  if (job->answers.empty()) return;
  if (!job->is_batch) {
    push_line(std::move(job->answers.front()));
    return;
  }
  push_line(joined_batch(job->answers));
}

// Checks one message from the outside in and hands it to its handler. The order decides which
// error a message with several faults gets. An empty result means that no line is due now: it was
// a notification, a response, or a call that a worker will answer.
std::optional<std::string> McpServer::answer_or_queue(std::string_view raw, JsonValue& message,
                                                      Job& job) {
  if (!message.is_object())
    return error_line("null", {k_invalid_request, "Invalid Request: not an object"});
  const JsonValue* id = message.find("id");
  // An id must be a string or a number; anything else cannot be echoed back as one.
  const bool has_usable_id = id != nullptr && (id->is_string() || id->is_number());
  const std::string id_text =
      has_usable_id ? std::string(raw_member(raw, "id").value_or("null")) : std::string("null");
  const JsonValue* version = message.find("jsonrpc");
  const JsonValue* method = message.find("method");
  // Comes before the test for a notification, so a message with a wrong version gets an error even
  // when it has no id; the error then carries null.
  if (version == nullptr || version->if_string() == nullptr || *version->if_string() != "2.0") {
    return error_line(id_text, {k_invalid_request, R"(Invalid Request: "jsonrpc" must be "2.0")"});
  }
  if (method == nullptr) {
    // A response to a request of ours; we send none, so there is nothing to match it with.
    if (message.find("result") != nullptr || message.find("error") != nullptr) return std::nullopt;
    return error_line(id_text, {k_invalid_request, R"(Invalid Request: no "method")"});
  }
  if (!method->is_string()) {
    return error_line(id_text,
                      {k_invalid_request, R"(Invalid Request: "method" must be a string)"});
  }
  const std::string_view name = *method->if_string();
  JsonValue* params = mutable_member(message, "params");
  const Method* row = find_method(name);
  // Only a missing id makes a notification. An id of null is present, so it passes this test and
  // is refused further down. A request method sent without an id, such as ping, is ignored.
  if (id == nullptr) {
    // Notifications are never answered, known or not.
    if (row != nullptr && row->kind == MessageKind::notification) {
      (this->*row->handle)(
          {raw, nullptr, "null", params != nullptr && params->is_object() ? params : nullptr}, job);
    }
    return std::nullopt;
  }
  if (!has_usable_id) {
    return error_line("null",
                      {k_invalid_request, R"(Invalid Request: "id" must be a string or a number)"});
  }
  if (params != nullptr && !params->is_object() && !params->is_null()) {
    return error_line(id_text, {k_invalid_params, "params must be an object"});
  }
  // A notification method sent with an id is answered as unknown, because its handler would return
  // nothing and the client would wait.
  if (row == nullptr || row->kind != MessageKind::request) {
    return error_line(id_text, {k_method_not_found, "Method not found: " + std::string(name)});
  }
  // From here on, params written as null count as left out.
  if (params != nullptr && params->is_null()) params = nullptr;
  if (!row->needs.empty()) {
    const JsonValue* needed = params == nullptr ? nullptr : params->find(row->needs);
    if (needed == nullptr || !needed->is_string()) {
      return error_line(id_text, {k_invalid_params,
                                  std::string(name) + " needs params." + std::string(row->needs)});
    }
  }
  return (this->*row->handle)({raw, id, id_text, params}, job);
}

std::optional<std::string> McpServer::answer_ping(const Incoming& message, Job&) {
  return result_line(message.id_text, "{}");
}

std::optional<std::string> McpServer::answer_initialize(const Incoming& message, Job&) {
  const std::string& requested = *message.params->find("protocolVersion")->if_string();
  // A revision we do not know gets our newest; the client then decides whether to go on.
  const std::string agreed =
      is_supported_version(requested) ? requested : std::string(k_mcp_protocol_versions[0]);
  {
    // The agreed revision decides the shape of later answers, and protocol_version() may be called
    // from another thread.
    const std::lock_guard lock(mutex_);
    protocol_version_ = agreed;
  }
  JsonValue result = JsonValue::object();
  result.set("protocolVersion", agreed);
  // Each set returns the member it stored, so the chain nests: capabilities holds tools, and tools
  // holds listChanged.
  result.set("capabilities", JsonValue::object())
      .set("tools", JsonValue::object())
      .set("listChanged", false);
  JsonValue& info = result.set("serverInfo", JsonValue::object());
  info.set("name", k_server_name);
  info.set("version", k_server_version);
  result.set("instructions",
             "Tools of vexa_adapter for Java repositories; they rest on Java syntax, not types. "
             "Every path in and out is absolute. Call system_warmup with the project root first: "
             "it becomes the default path of the search tools. repo_map explores: an outline of "
             "declarations when it fits max_bytes, else a summary of the directories to narrow "
             "down. find_symbol finds declarations by name (include_body adds their text); "
             "find_references, call_hierarchy and find_subtypes follow a name; search_code finds "
             "lines; read_code reads the lines an edit needs. edit_files edits files as one "
             "transaction (dry_run shows the diff first); undo_edit takes one back. Long answers "
             "come in pages: pass the cursor back with the same arguments.");
  return result_line(message.id_text, to_compact_json(result));
}

std::optional<std::string> McpServer::answer_tools_list(const Incoming& message, Job&) {
  // Revisions are dates written year first, so comparing them as strings compares them in time.
  const bool structured = protocol_version() >= k_structured_content_since;
  JsonValue tools = JsonValue::array();
  for (const McpTool& tool : mcp_tools()) tools.push_back(tool_entry(tool, structured));
  JsonValue result = JsonValue::object();
  result.set("tools", std::move(tools));
  return result_line(message.id_text, to_compact_json(result));
}

// Accepts a call or explains why not. What concerns only the message is checked without the lock;
// the limits and the registration share one hold of it, so the counts cannot change between check
// and use. Success returns nothing, as run_call makes the answer.
std::optional<std::string> McpServer::queue_tool_call(const Incoming& message, Job& job) {
  const std::string& tool_name = *message.params->find("name")->if_string();
  const McpTool* tool = find_mcp_tool(tool_name);
  if (tool == nullptr) {
    return error_line(message.id_text, {k_invalid_params, "Unknown tool: " + tool_name});
  }
  // Counts the calls this message has had accepted so far. Each one above the limit gets its own
  // error, and the earlier ones still run.
  if (job.calls.size() >= k_max_tool_calls_per_batch) {
    return error_line(message.id_text,
                      {k_invalid_request, "Invalid Request: a batch holds at most " +
                                              std::to_string(k_max_tool_calls_per_batch) +
                                              " tool calls; send the others on their own"});
  }
  JsonValue* arguments = mutable_member(*message.params, "arguments");
  if (arguments != nullptr && !arguments->is_null() && !arguments->is_object()) {
    return error_line(message.id_text,
                      {k_invalid_params, "tools/call arguments must be an object"});
  }
  auto call = std::make_shared<Call>();
  call->id_text = message.id_text;
  call->key = id_key(*message.id, message.id_text);
  call->tool = tool;
  // For a batch this is the text of the single element, so each call is charged for its own part
  // only.
  call->bytes = message.raw.size();
  // The raw text is followed down the same path as the decoded tree. The tree tells whether the
  // token is a string or a number, and the text gives its spelling, which goes back to the client
  // unchanged.
  const std::optional<std::string_view> params_text = raw_member(message.raw, "params");
  const std::optional<std::string_view> meta_text =
      params_text ? raw_member(*params_text, "_meta") : std::nullopt;
  const JsonValue* meta = message.params->find("_meta");
  const JsonValue* token = meta == nullptr ? nullptr : meta->find("progressToken");
  if (token != nullptr && (token->is_string() || token->is_number()) && meta_text) {
    if (std::optional<std::string_view> token_text = raw_member(*meta_text, "progressToken")) {
      call->progress_token = std::string(*token_text);
    }
  }
  const std::lock_guard lock(mutex_);
  // Two calls under one id could not be told apart when cancelled, and the second would not get an
  // entry in in_flight_.
  if (in_flight_.contains(call->key)) {
    return error_line(message.id_text,
                      {k_invalid_request, "Invalid Request: id " + message.id_text +
                                              " is in use by a request in flight"});
  }
  // Running and waiting calls count together: with 4 workers the limit is 4 more than
  // k_max_waiting_tool_calls.
  if (held_calls_ >= worker_count_ + k_max_waiting_tool_calls) {
    return error_line(message.id_text,
                      {k_mcp_server_busy, "Server busy: " + std::to_string(held_calls_) +
                                              " tool calls are running or waiting, as many as "
                                              "the bridge holds; send this call again once one "
                                              "of them is answered"});
  }
  // The byte limit is not applied when no other call is held. A single call larger than the limit
  // can thus still run, where it would otherwise be told to retry without end.
  if (held_calls_ > 0 && held_bytes_ + call->bytes > k_max_held_call_bytes) {
    return error_line(message.id_text,
                      {k_mcp_server_busy,
                       "Server busy: with this call, the tool calls running or waiting would "
                       "hold more than " +
                           std::to_string(k_max_held_call_bytes) +
                           " bytes of messages; send it again once one of them is answered"});
  }
  // Taken, not copied: the message's tree goes as soon as it is routed.
  call->arguments =
      arguments != nullptr && arguments->is_object() ? std::move(*arguments) : JsonValue::object();
  call->structured = protocol_version_ >= k_structured_content_since;
  // Every refusal lies above this point, so a refused call has changed no counter and leaves
  // nothing to undo.
  call->holds_room = true;
  ++held_calls_;
  held_bytes_ += call->bytes;
  in_flight_.emplace(call->key, call);
  job.calls.push_back(std::move(call));
  return std::nullopt;
}

// Stops a tool call named by requestId. It is a notification, so malformed params and unknown or
// already answered ids are passed over in silence.
std::optional<std::string> McpServer::cancel_call(const Incoming& message, Job&) {
  if (message.params == nullptr) return std::nullopt;
  const JsonValue* request = message.params->find("requestId");
  const std::optional<std::string_view> params_text = raw_member(message.raw, "params");
  // A number is looked up by its text, so the client has to write the id as it did in the request:
  // 7 does not cancel 7.0.
  const std::optional<std::string_view> request_text =
      params_text ? raw_member(*params_text, "requestId") : std::nullopt;
  if (request == nullptr || !request_text || !(request->is_string() || request->is_number())) {
    return std::nullopt;
  }
  const std::lock_guard lock(mutex_);
  const auto found = in_flight_.find(id_key(*request, *request_text));
  if (found == in_flight_.end()) return std::nullopt;
  Call& call = *found->second;
  // The flag makes run_call discard the answer, and the control tells a tool that is already
  // running to stop.
  call.cancelled = true;
  call.control.cancel();
  // A call that runs gives its room back when its worker lets go of it.
  if (!call.started) release_call(call);
  // The id is free for a new request at once, even while the cancelled call is still running.
  // run_call allows for this when it removes its own entry.
  in_flight_.erase(found);
  changed_.notify_all();
  return std::nullopt;
}

// Gives back the call's place and bytes. The caller must hold mutex_. The holds_room flag makes a
// second release do nothing, which matters because a call cancelled while waiting is released
// again when a worker comes to it.
void McpServer::release_call(Call& call) {
  if (!call.holds_room) return;
  call.holds_room = false;
  --held_calls_;
  held_bytes_ -= call.bytes;
  // Either nothing runs the call any more, or its own worker is the caller.
  call.arguments = JsonValue();
  changed_.notify_all();
}

// Runs one call on a worker thread. With `queue` the answer goes straight to the outbox; without
// it the line is returned so that the worker can add it to a batch.
std::optional<std::string> McpServer::run_call(Call& call, bool queue) {
  {
    const std::lock_guard lock(mutex_);
    if (call.cancelled) {
      release_call(call);
      return std::nullopt;
    }
    call.started = true;
    call.started_at = Clock::now();
    call.next_progress = call.started_at + k_mcp_progress_after;
  }
  // Runs without the lock, so that other calls, cancellations and progress notices go on however
  // long the tool takes.
  const ToolOutcome outcome = run_mcp_tool(*call.tool, tools_, call.arguments, call.control);
  std::string line = result_line(call.id_text, tool_result(outcome, call.structured));
  const std::lock_guard lock(mutex_);
  // Comes before the test for cancellation, because a call cancelled while running still holds its
  // room until here.
  release_call(call);
  if (call.cancelled) return std::nullopt;
  call.done = true;
  // Compares the call itself and not just the key: after a cancellation the same id may belong to
  // a newer request, whose entry has to stay.
  if (const auto found = in_flight_.find(call.key);
      found != in_flight_.end() && found->second.get() == &call) {
    in_flight_.erase(found);
  }
  if (!queue) return line;
  // Still under the lock that set `done`, so the ticker cannot put a progress notice for this call
  // behind its answer.
  push_line(std::move(line));
  return std::nullopt;
}

// Takes jobs in the order they came and runs the calls of each one after another. The lock is held
// only between jobs.
void McpServer::run_worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    // Returns only when no job is left, so jobs still queued at a stop are worked off first.
    if (jobs_.empty()) return;
    std::shared_ptr<Job> job = std::move(jobs_.front());
    jobs_.pop_front();
    // Counted before the lock is released, so a job is always either queued or running and
    // is_idle() cannot miss it.
    ++running_jobs_;
    lock.unlock();
    std::vector<std::string> answers = std::move(job->answers);
    for (const std::shared_ptr<Call>& call : job->calls) {
      if (std::optional<std::string> answer = run_call(*call, !job->is_batch)) {
        answers.push_back(std::move(*answer));
      }
    }
    lock.lock();
    // A batch that had only cancelled calls and no other answers sends nothing. Otherwise its line
    // is queued before the job stops counting as running.
    if (job->is_batch && !answers.empty()) push_line(joined_batch(answers));
    --running_jobs_;
    changed_.notify_all();
  }
}

// Sends progress for calls that run long and came with a token. Each round holds the lock
// throughout, which keeps in_flight_ stable while it is walked.
void McpServer::run_ticker() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // There is no condition here, so any notification ends the wait early. That does no harm, as
    // next_progress decides whether a notice is due.
    changed_.wait_for(lock, k_tick);
    // Notifications would only pile up behind answers that the client has not taken.
    if (outbox_bytes_ > k_max_unwritten_bytes) continue;
    const Clock::time_point now = Clock::now();
    for (auto& [key, call] : in_flight_) {
      if (!call->started || call->done || call->cancelled || !call->progress_token ||
          now < call->next_progress) {
        continue;
      }
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - call->started_at);
      std::string message = std::string(call->tool->name) + ": waiting for vexa_adapter, " +
                            std::to_string(seconds.count()) + " s so far";
      if (const std::size_t received = call->control.bytes_received(); received > 0) {
        // Whole KiB, rounded down: 5000 bytes show as 4, and fewer than 1024 as 0.
        message += ", " + std::to_string(received / 1024) + " KiB of its answer received";
      }
      call->progress += 1;
      push_line(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"message":)" +
                json_text(message) + R"(,"progress":)" + std::to_string(call->progress) +
                R"(,"progressToken":)" + *call->progress_token + "}}");
      // Counted from now and not from the time the notice was due, so a pause while the outbox was
      // full is not followed by a burst.
      call->next_progress = now + k_mcp_progress_every;
    }
  }
}

// The only place that calls write_line_, so lines go out whole and in the order they were queued.
void McpServer::run_writer() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !outbox_.empty(); });
    if (outbox_.empty()) return;
    std::string line = std::move(outbox_.front());
    outbox_.pop_front();
    writing_ = true;
    // Writing can block for as long as the client does not read, and the other threads must be
    // able to work meanwhile.
    lock.unlock();
    const bool written = write_line_(line);
    lock.lock();
    writing_ = false;
    // Taken off only after the write, so a line stuck on its way to the client still counts
    // towards the limit that holds back the reader.
    outbox_bytes_ -= line.size();
    if (!written && !output_failed_) {
      // No answer can reach the client any more: the calls in flight are stopped, not waited for.
      output_failed_ = true;
      outbox_.clear();
      outbox_bytes_ = 0;
      for (auto& [key, call] : in_flight_) {
        call->cancelled = true;
        call->control.cancel();
        if (!call->started) release_call(*call);
      }
      // The jobs still hold their calls. Workers find those that had not started marked as
      // cancelled and pass over them, so the queue empties quickly.
      in_flight_.clear();
    }
    // Wakes a reader held back by the outbox limit as well as anyone waiting for the server to
    // become idle.
    changed_.notify_all();
  }
}

// Reads until the input ends, then waits for the remaining answers. Returns 0, or 1 when a write
// to the output failed.
int run_mcp_server(const CallSettings& settings, int input_fd, int output_fd) {
#if defined(__GLIBC__)
  // Large answers are read into blocks that grow with realloc; above this size the C library
  // maps them on their own and moves pages when they grow, instead of copying. Without a fixed
  // threshold it raises its own after each large block is freed.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
  std::fprintf(stderr, "vexa_call mcp: forwarding tool calls to vexa_adapter at %s\n",
               settings.address.c_str());
  std::fflush(stderr);
  // Called on the writer thread, so output_fd has to stay open until the server has finished. The
  // line break is added to a copy so that both go out from one buffer.
  McpServer server(settings, [output_fd](std::string_view line) {
    std::string bytes(line);
    bytes.push_back('\n');
    return write_all(output_fd, bytes);
  });
  MessageLines lines(k_max_mcp_message_bytes);
  // Receives each complete line, or no value in place of one that went over the size limit; that
  // one is answered with an error and reading goes on.
  const MessageLines::Take take = [&](std::optional<std::string_view> line) {
    if (line) {
      server.handle_line(*line);
    } else {
      server.refuse_oversized_line();
    }
  };
  char block[65536];
  for (;;) {
    const ssize_t got = ::read(input_fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    // The end of the input and a read error are treated alike: both lead to the orderly shutdown
    // below.
    if (got <= 0) break;
    lines.feed(std::string_view(block, static_cast<std::size_t>(got)), take);
  }
  // Has to come before server.finish(), because it may still hand over a line, which needs the
  // server's threads to be answered.
  lines.finish(take);
  server.finish();
  // Read only after finish(), when the last line has been written or has failed.
  return server.output_failed() ? 1 : 0;
}

}  // namespace adapter
