/*
 * Makes one request to the service over a fresh TCP connection and turns the reply into a checked
 * answer or a failure text. call_service connects, sends one JSON line, reads one line back and
 * passes its buffer to read_service_answer; fetch_discovery uses the same connection code for a
 * small HTTP GET. Sockets do not block: each step tries its system call first and waits in
 * wait_for only when it must, against a single deadline for the whole exchange. A CallControl may
 * be cancelled from another thread, which shuts the registered sockets down and so wakes the
 * waiting call. Failures travel as text, and call_failure_kind recovers their kind from fixed
 * phrases, so the wording is part of the logic.
 */
#include "client/service_call.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include "base/address.hpp"
#include "base/json_reader.hpp"
#include "base/os_error.hpp"
#include "base/text.hpp"

namespace adapter {

namespace {

using Clock = std::chrono::steady_clock;

// The failure texts begin (or, for a connection's cause, end) with what went wrong, which
// call_failure_kind reads; user-given text only ever follows them.
constexpr std::string_view k_bad_address_start = "vexa_adapter's address ";
constexpr std::string_view k_unknown_host_start = "cannot resolve ";
constexpr std::string_view k_connect_start = "cannot connect to ";
// This is a cause, not a beginning: it follows k_connect_start, the address and ": ", and is what
// tells a connect timeout from a refusal.
constexpr std::string_view k_no_connection = "no connection within ";
constexpr std::string_view k_no_answer_start = "no answer from ";
// Likewise a cause, placed after k_no_answer_start; other causes in that place, such as an answer
// over the bound, are not timeouts.
constexpr std::string_view k_no_answer = "no answer within ";
constexpr std::string_view k_not_the_service_start = "the program at ";
constexpr std::string_view k_closed_end = " closed the connection without an answer";

// Two 32-bit draws make 64 bits, written as exactly 16 hex digits. to_chars omits leading zeros,
// so they are put back: a value of 0xabc gets 13 zeros before its three digits.
std::string random_identifier(std::string_view prefix) {
  std::random_device source;
  const std::uint64_t bits = (std::uint64_t{source()} << 32) | source();
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, bits, 16).ptr;
  std::string id(prefix);
  id.append(16 - static_cast<std::size_t>(end - digits), '0');
  id.append(digits, end);
  return id;
}

std::string seconds_text(std::chrono::milliseconds duration) {
  const auto count = duration.count();
  std::string text = std::to_string(count / 1000);
  if (count % 1000 != 0) {
    // Adding 1000 keeps the leading zeros: for 1050 ms the remainder 50 becomes "1050", then
    // "050", then "05" once the trailing zero is gone, giving "1.05 s". The remainder is not zero
    // here, so a digit is left to stop the loop.
    std::string fraction = std::to_string(1000 + count % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

// Waits until `fd` is ready for `events`; false when the deadline passed first. A cancelled
// call's connection is shut down, which wakes the poll; the short slices are for the moment
// before the connection is registered.
Result<bool> wait_for(int fd, short events, Clock::time_point deadline, CallControl* control) {
  for (;;) {
    if (control != nullptr && control->is_cancelled()) return fail(std::string(k_call_cancelled));
    // Rounded up, so that a last fraction of a millisecond is still waited for instead of counting
    // as a deadline already passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // A slice running out is not a timeout: the loop turns and looks at the deadline again. The 60
    // s slice also keeps the value within poll's int.
    const std::int64_t slice = control == nullptr ? 60000 : 250;
    pollfd entry{fd, events, 0};
    const int ready =
        ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), slice)));
    // poll also reports a socket in error or hung up as ready; the caller's next call on the
    // socket then yields the actual cause.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return fail(os_error_text(errno));
  }
}

// The socket of one call, registered with its control while it is open.
class CallSocket {
 public:
  // Takes ownership of `fd`. `control` may be null for a call that cannot be cancelled; otherwise
  // it must outlive the socket.
  CallSocket(int fd, CallControl* control) : fd_(fd), control_(control) {}
  ~CallSocket() {
    if (fd_ < 0) return;
    // Detached before it is closed: once closed, the number can be given to another file, and a
    // late cancel() would shut that one down.
    if (attached_) control_->detach(fd_);
    ::close(fd_);
  }
  // The source is left with -1 and unattached, so its destructor does nothing and the descriptor
  // is detached and closed once.
  CallSocket(CallSocket&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        control_(other.control_),
        attached_(std::exchange(other.attached_, false)) {}
  CallSocket& operator=(CallSocket&&) = delete;
  int fd() const { return fd_; }
  // False when the call was cancelled before the connection existed.
  bool attach() {
    if (control_ == nullptr) return true;
    attached_ = control_->attach(fd_);
    return attached_;
  }
  CallControl* control() const { return control_; }

 private:
  int fd_;
  CallControl* control_;
  bool attached_ = false;
};

// Waits against `deadline`; `timeout` serves only to word the failure.
Result<CallSocket> connect_endpoint(const sockaddr* address, socklen_t length,
                                    Clock::time_point deadline, std::chrono::milliseconds timeout,
                                    CallControl* control) {
  // Created non-blocking so that connect returns at once and the wait can be bounded and
  // cancelled.
  CallSocket socket(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0),
                    control);
  if (socket.fd() < 0) return fail(os_error_text(errno));
  // Registered before connecting, so that a cancel() reaches the socket during the connect too.
  if (!socket.attach()) return fail(std::string(k_call_cancelled));
  if (::connect(socket.fd(), address, length) == 0) return socket;
  if (errno != EINPROGRESS) return fail(os_error_text(errno));
  Result<bool> ready = wait_for(socket.fd(), POLLOUT, deadline, control);
  if (!ready) return fail(std::move(ready).error());
  if (!*ready) return fail(std::string(k_no_connection) + seconds_text(timeout));
  // cancel() wakes the poll by shutting the socket down, so a ready socket may mean just that.
  // Asked before SO_ERROR, or the cancellation could pass for a network error.
  if (control != nullptr && control->is_cancelled()) return fail(std::string(k_call_cancelled));
  int error = 0;
  socklen_t size = sizeof error;
  // A socket becomes writable when the connect has failed as well; SO_ERROR tells which it was,
  // for instance a refused connection.
  if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) return fail(os_error_text(error));
  return socket;
}

std::string service_at(std::string_view address) {
  return "vexa_adapter at " + std::string(address);
}

// The same address forms as the service's listener: a literal socket address is used as it is,
// anything else is a host name, and each of its addresses is tried in turn.
Result<CallSocket> connect_to(std::string_view address, Clock::time_point deadline,
                              std::chrono::milliseconds timeout, CallControl* control) {
  const auto cannot_connect = [&](std::string cause) -> Failure {
    // Cancellation keeps its bare text, since callers and call_failure_kind compare it as a whole.
    if (cause == k_call_cancelled) return fail(std::move(cause));
    return fail(std::string(k_connect_start) + service_at(address) + ": " + cause);
  };
  if (std::optional<SocketAddress> literal = parse_socket_address(address)) {
    Result<CallSocket> socket =
        connect_endpoint(literal->data(), literal->size, deadline, timeout, control);
    if (!socket) return cannot_connect(std::move(socket).error());
    return socket;
  }
  Result<HostAndPort> named = split_host_and_port(address);
  // An address that splits but has no host joins the failure below, so both get the same message.
  if (named && named->host.empty()) named = fail("no host");
  if (!named) {
    return fail(std::string(k_bad_address_start) + std::string(address) +
                " is not HOST:PORT: " + named.error());
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is passed as digits, so no service name needs to be looked up.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int status =
      ::getaddrinfo(named->host.c_str(), std::to_string(named->port).c_str(), &hints, &found);
  if (status != 0) {
    // EAI_SYSTEM means that the real cause is in errno; the other codes have texts of their own.
    return fail(std::string(k_unknown_host_start) + named->host + ", the host of " +
                service_at(address) + ": " +
                (status == EAI_SYSTEM ? os_error_text(errno) : gai_strerror(status)));
  }
  // Stands only if the list turns out empty; otherwise the cause from the last address tried
  // replaces it.
  std::string last_error = "could not resolve to any address";
  std::optional<CallSocket> connected;
  // All addresses share the one deadline, so time spent on the first is gone for the next. The
  // loop ends at the first connection.
  for (const addrinfo* entry = found; entry != nullptr && !connected; entry = entry->ai_next) {
    Result<CallSocket> attempt =
        connect_endpoint(entry->ai_addr, entry->ai_addrlen, deadline, timeout, control);
    if (attempt) {
      connected.emplace(std::move(*attempt));
    } else {
      last_error = std::move(attempt).error();
      // The other addresses are not tried for a call that nobody waits for any more.
      if (last_error == k_call_cancelled) break;
    }
  }
  ::freeaddrinfo(found);
  if (!connected) return cannot_connect(std::move(last_error));
  return std::move(*connected);
}

Result<void> send_all(const CallSocket& socket, std::string_view bytes, Clock::time_point deadline,
                      std::chrono::milliseconds timeout) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the rest goes round again. MSG_NOSIGNAL turns a
    // closed peer into an EPIPE error; otherwise SIGPIPE would by default end the process.
    const ssize_t sent = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    // Asked before errno is judged: after a cancel() the send fails because of the shutdown, and
    // that must not be reported as a lost connection.
    if (socket.control() != nullptr && socket.control()->is_cancelled()) {
      return fail(std::string(k_call_cancelled));
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(os_error_text(errno));
    Result<bool> ready = wait_for(socket.fd(), POLLOUT, deadline, socket.control());
    if (!ready) return fail(std::move(ready).error());
    if (!*ready) return fail("the request was not taken within " + seconds_text(timeout));
  }
  return {};
}

// A byte buffer that grows with realloc: for a block of many megabytes the C library moves its
// pages instead of copying them, so that reading an answer never holds it twice.
class GrowingBuffer {
 public:
  GrowingBuffer() = default;
  ~GrowingBuffer() { std::free(data_); }
  GrowingBuffer(const GrowingBuffer&) = delete;
  GrowingBuffer& operator=(const GrowingBuffer&) = delete;

  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }
  // Grows by half, to at least 64 KiB and at least what is needed: from 65536 bytes, a need of
  // 70000 gives 98304. This keeps the number of reallocations small for a long answer.
  void append(std::string_view bytes) {
    if (size_ + bytes.size() > capacity_) {
      std::size_t capacity = std::max<std::size_t>(capacity_ + capacity_ / 2, 65536);
      capacity = std::max(capacity, size_ + bytes.size());
      char* grown = static_cast<char*>(std::realloc(data_, capacity));
      // A failed realloc leaves the old block in place, and data_ still points to it, so the
      // destructor frees it.
      if (grown == nullptr) throw std::bad_alloc();
      data_ = grown;
      capacity_ = capacity;
    }
    if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  // `count` must not exceed size(), or the unsigned size would wrap round.
  void remove_suffix(std::size_t count) { size_ -= count; }
  // The bytes, trimmed to their size, for the caller to free.
  std::unique_ptr<char, void (*)(void*)> release() {
    // A size of zero is kept away from realloc, which may free the block in that case. If trimming
    // fails, the old block is still valid and is handed over as it is.
    if (size_ < capacity_ && size_ > 0) {
      if (char* trimmed = static_cast<char*>(std::realloc(data_, size_))) data_ = trimmed;
    }
    // The buffer is empty afterwards and size() is 0, so a caller that needs the size has to read
    // it first.
    capacity_ = size_ = 0;
    return {std::exchange(data_, nullptr), std::free};
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// How a line stopped. call_service needs the difference: a line without its line feed may have
// been cut short.
enum class LineEnd { line_feed, end_of_stream };

// Appends the line to `buffer` without its line feed; whatever follows the line feed in the same
// block is dropped, as a call expects one answer. A carriage return before the line feed is still
// there and counts towards `bound`.
Result<LineEnd> receive_line(const CallSocket& socket, GrowingBuffer& buffer, std::size_t bound,
                             Clock::time_point deadline, std::chrono::milliseconds timeout) {
  CallControl* const control = socket.control();
  char block[65536];
  for (;;) {
    const ssize_t got = ::recv(socket.fd(), block, sizeof block, 0);
    // Looked at before the result of recv: a shutdown makes recv return 0, which would otherwise
    // read as the service closing the connection.
    if (control != nullptr && control->is_cancelled()) return fail(std::string(k_call_cancelled));
    if (got > 0) {
      const std::string_view chunk(block, static_cast<std::size_t>(got));
      const std::size_t lf = chunk.find('\n');
      const std::string_view line_part = chunk.substr(0, lf);
      // Checked before appending, so the buffer never holds more than `bound` bytes.
      if (buffer.size() + line_part.size() > bound) {
        return fail("the answer exceeds " + std::to_string(bound) + " bytes");
      }
      buffer.append(line_part);
      // Counts the bytes of the line as they arrive, without the line feed.
      if (control != nullptr) control->add_received(line_part.size());
      if (lf != std::string_view::npos) return LineEnd::line_feed;
      continue;
    }
    if (got == 0) return LineEnd::end_of_stream;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(os_error_text(errno));
    Result<bool> ready = wait_for(socket.fd(), POLLIN, deadline, control);
    if (!ready) return fail(std::move(ready).error());
    if (!*ready) return fail(std::string(k_no_answer) + seconds_text(timeout));
  }
}

// Reads until the peer closes the connection, at most `bound` bytes.
Result<std::string> receive_to_end(const CallSocket& socket, std::size_t bound,
                                   Clock::time_point deadline, std::chrono::milliseconds timeout) {
  std::string received;
  char block[16384];
  for (;;) {
    const ssize_t got = ::recv(socket.fd(), block, sizeof block, 0);
    if (got > 0) {
      if (received.size() + static_cast<std::size_t>(got) > bound) {
        return fail("the answer exceeds " + std::to_string(bound) + " bytes");
      }
      received.append(block, static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) return received;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(os_error_text(errno));
    // No control is passed, so this wait ends by data, error or deadline only.
    Result<bool> ready = wait_for(socket.fd(), POLLIN, deadline, nullptr);
    if (!ready) return fail(std::move(ready).error());
    if (!*ready) return fail(std::string(k_no_answer) + seconds_text(timeout));
  }
}

// Whether a line begins as every answer of the service does, with the envelope's "version".
// Anything else comes from another program: it is not worth reading as a malformed envelope.
bool begins_as_an_envelope(std::string_view line) {
  // Reads no further than the first key, so the cost does not depend on the length of the line.
  // `{"version":1}` passes; `HTTP/1.1 400` and `{"status":"ok"}` do not.
  JsonReader reader(line);
  if (reader.at_end() || reader.peek() != '{' || !reader.enter_level()) return false;
  bool first = true;
  std::string_view key;
  return reader.next_member(first, key) == JsonReader::Step::item && key == "version";
}

Failure not_the_service(std::string_view address, std::string_view answer) {
  constexpr std::size_t k_shown_bytes = 60;
  std::string shown;
  if (answer.empty()) {
    shown = "an empty line";
  } else {
    std::string_view start = answer.substr(0, k_shown_bytes);
    // Cut at a character, not inside one.
    while (start.size() < answer.size() && !start.empty() &&
           (static_cast<unsigned char>(answer[start.size()]) & 0xC0) == 0x80) {
      start.remove_suffix(1);
    }
    // The peer may have sent any bytes at all, so they are made valid UTF-8 before they are
    // quoted. The ellipsis appears only when something was cut off.
    write_json_string(to_lossy_utf8(start) + (start.size() < answer.size() ? "…" : ""), shown);
  }
  return fail(std::string(k_not_the_service_start) + std::string(address) +
              " does not answer as vexa_adapter does; is another service on that port? It "
              "answered " +
              shown);
}

// Null when the member is absent and also when it is not a text, so one test covers both.
const std::string* string_member(const JsonValue& value, std::string_view key) {
  const JsonValue* member = value.find(key);
  return member == nullptr ? nullptr : member->if_string();
}

// The members of the envelope that a client reads. Later duplicates win, as in a decoded tree.
struct EnvelopeMembers {
  // Empty when the member is missing or is not a text.
  std::optional<std::string> status;
  std::optional<std::string> request_id;
  bool has_data = false;
  // Where the raw "data" value lies in the line, as an offset and a length.
  std::size_t data_begin = 0;
  std::size_t data_size = 0;
  JsonValue error;
};

// Reads the envelope's members in one pass of the JSON grammar, building a tree only for the
// error object; the failure text is the grammar's or says what the envelope lacks.
Result<EnvelopeMembers> read_envelope_members(std::string_view line) {
  JsonReader reader(line);
  EnvelopeMembers members;
  if (reader.at_end() || reader.peek() != '{') {
    // Text that is not JSON gets the grammar's message; valid JSON of another kind, such as `[1]`,
    // reaches the line below.
    if (!reader.skip_value() || !reader.read_end()) return fail(reader.take_error());
    return fail("not a JSON object");
  }
  if (!reader.enter_level()) return fail(reader.take_error());
  bool first = true;
  for (;;) {
    std::string_view key_view;
    const JsonReader::Step step = reader.next_member(first, key_view);
    if (step == JsonReader::Step::failed) return fail(reader.take_error());
    if (step == JsonReader::Step::end) break;
    const std::string key(key_view);
    // The line ended right after a key. Skipping a value that is not there makes the reader
    // produce its own error text.
    if (reader.at_end()) {
      reader.skip_value();
      return fail(reader.take_error());
    }
    const char next = reader.peek();
    if ((key == "status" || key == "request_id") && next == '"') {
      std::string text;
      if (!reader.read_string_value(text)) return fail(reader.take_error());
      (key == "status" ? members.status : members.request_id) = std::move(text);
    } else if (key == "data") {
      // The value is checked against the grammar and skipped, and only its place is kept, so a
      // large answer is not built as a tree.
      const char* start = reader.position();
      if (!reader.skip_value()) return fail(reader.take_error());
      members.has_data = true;
      members.data_begin = static_cast<std::size_t>(start - line.data());
      members.data_size = static_cast<std::size_t>(reader.position() - start);
    } else if (key == "error") {
      JsonValue error;
      if (!reader.read_value(error)) return fail(reader.take_error());
      members.error = std::move(error);
    } else {
      // A later duplicate of another type clears the earlier one: with `"status":"ok","status":1`
      // no status is left, as if only the last had been sent.
      if (key == "status") members.status.reset();
      if (key == "request_id") members.request_id.reset();
      if (!reader.skip_value()) return fail(reader.take_error());
    }
  }
  reader.leave_level();
  // Rejects anything that follows the closing brace.
  if (!reader.read_end()) return fail(reader.take_error());
  return members;
}

}  // namespace

void CallControl::cancel() {
  // Children are cancelled under this lock, so that unlink() cannot let one go meanwhile; a
  // child never takes its parent's lock.
  const std::lock_guard lock(mutex_);
  // Set under the same lock that attach() takes: a socket is either in the list already and is
  // shut down here, or it comes later and is refused. The descriptors are only shut down, not
  // closed, since their CallSocket still owns them.
  cancelled_ = true;
  for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  for (CallControl* child : children_) child->cancel();
}

// Makes a cancel() of this control reach `child` too. If this control is already cancelled, the
// child is cancelled at once and not listed. Only a pointer is kept, so a listed child must be
// unlinked before it is destroyed.
void CallControl::link(CallControl& child) {
  {
    const std::lock_guard lock(mutex_);
    if (!cancelled_) {
      children_.push_back(&child);
      return;
    }
  }
  child.cancel();
}

// Waits for a running cancel() of this control, so once it returns the child may go. A child that
// was not listed is no error.
void CallControl::unlink(CallControl& child) {
  const std::lock_guard lock(mutex_);
  children_.erase(std::remove(children_.begin(), children_.end(), &child), children_.end());
}

bool CallControl::attach(int fd) {
  const std::lock_guard lock(mutex_);
  if (cancelled_) return false;
  fds_.push_back(fd);
  return true;
}

// Takes the lock that cancel() holds during its shutdowns, so the caller can close the descriptor
// once this returns.
void CallControl::detach(int fd) {
  const std::lock_guard lock(mutex_);
  fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
}

Result<ServiceAnswer> read_service_answer(std::unique_ptr<char, void (*)(void*)> bytes,
                                          std::size_t size, const RequestEnvelope& request) {
  // The answer takes the bytes over first, so that the offsets found below refer to the line it
  // keeps.
  ServiceAnswer answer(std::move(bytes), size);
  if (!is_valid_utf8(answer.line())) return fail("stream did not contain valid UTF-8");
  Result<EnvelopeMembers> members = read_envelope_members(answer.line());
  if (!members) return std::move(members).failure();
  if (!members->status || (*members->status != "ok" && *members->status != "error")) {
    return fail(R"(no "status" of "ok" or "error")");
  }
  // The answer must carry the identifier of this very request; a well-formed answer to another one
  // is refused.
  if (!members->request_id || *members->request_id != request.request_id) {
    return fail(R"("request_id" is not the request's)");
  }
  answer.is_ok_ = *members->status == "ok";
  if (answer.is_ok_) {
    if (!members->has_data) return fail(R"(no "data")");
    answer.data_begin_ = members->data_begin;
    answer.data_size_ = members->data_size;
    return answer;
  }
  const JsonValue& error = members->error;
  // Both texts are required here, so an error answer that gets through has a code and a message to
  // show.
  if (string_member(error, "code") == nullptr || string_member(error, "message") == nullptr) {
    return fail(R"(no "error" with a "code" and a "message")");
  }
  answer.error_ = std::move(members->error);
  return answer;
}

// Empty for an answer without an error. The view points into the answer's own error object, so it
// must not outlive it.
std::string_view ServiceAnswer::error_code() const {
  const std::string* code = string_member(error_, "code");
  return code == nullptr ? std::string_view() : std::string_view(*code);
}

std::string_view ServiceAnswer::error_message() const {
  const std::string* message = string_member(error_, "message");
  return message == nullptr ? std::string_view() : std::string_view(*message);
}

std::string ServiceAnswer::error_summary() const {
  return std::string(error_code()) + ": " + std::string(error_message());
}

// Decodes the whole line anew on each call, "data" included, which costs a full tree for a large
// answer.
Result<JsonValue> ServiceAnswer::envelope() const { return decode_json(line()); }

RequestEnvelope make_call_request(std::string action, JsonValue payload) {
  RequestEnvelope request;
  request.version = k_protocol_version;
  // Drawn afresh for each request; read_service_answer compares it with the one that comes back.
  request.request_id = random_identifier("req-");
  request.trace_id = random_identifier("trace-");
  request.source = "vexa_call";
  request.target = "repo";
  request.action = std::move(action);
  request.payload = std::move(payload);
  return request;
}

Result<ServiceAnswer> call_service(const CallSettings& settings, const RequestEnvelope& request,
                                   CallControl* control) {
  // Fixed once, so connecting, sending and waiting for the answer share the timeout instead of
  // each having its own.
  const Clock::time_point deadline = Clock::now() + settings.timeout;
  const std::string at = service_at(settings.address);
  Result<CallSocket> socket = connect_to(settings.address, deadline, settings.timeout, control);
  if (!socket) return std::move(socket).failure();

  std::string line;
  write_compact(request, line);
  line.push_back('\n');
  if (Result<void> sent = send_all(*socket, line, deadline, settings.timeout); !sent) {
    // Passed on without a prefix, as call_failure_kind knows a cancellation only by its exact
    // text.
    if (sent.error() == k_call_cancelled) return std::move(sent).failure();
    return fail("lost the connection to " + at + ": " + sent.error());
  }
  GrowingBuffer received;
  Result<LineEnd> end =
      receive_line(*socket, received, settings.max_answer_bytes, deadline, settings.timeout);
  if (!end) {
    if (end.error() == k_call_cancelled) return std::move(end).failure();
    return fail(std::string(k_no_answer_start) + at + ": " + end.error());
  }
  // Nothing at all before the end means that the peer just hung up. If some bytes came, the checks
  // below decide what they were.
  if (*end == LineEnd::end_of_stream && received.size() == 0) {
    return fail(at + std::string(k_closed_end));
  }
  if (received.view().ends_with('\r')) received.remove_suffix(1);
  // Comes before the check for the line feed, so that another program's reply is named as such
  // even when it ends without one.
  if (!begins_as_an_envelope(received.view())) {
    return not_the_service(settings.address, received.view());
  }
  if (*end == LineEnd::end_of_stream) {
    return fail("malformed answer from " + at + ": the line ends without a line feed");
  }
  // Read before release(), which sets it to zero.
  const std::size_t size = received.size();
  Result<ServiceAnswer> answer = read_service_answer(received.release(), size, request);
  if (!answer) return fail("malformed answer from " + at + ": " + answer.error());
  return answer;
}

// Sorts a failure by its fixed phrases, the beginnings first. They precede any address or peer
// text in the message, so that text cannot change the kind; the test for an ending comes last.
CallFailure call_failure_kind(std::string_view failure) {
  if (failure == k_call_cancelled) return CallFailure::cancelled;
  if (failure.starts_with(k_bad_address_start)) return CallFailure::bad_address;
  if (failure.starts_with(k_unknown_host_start)) return CallFailure::unknown_host;
  if (failure.starts_with(k_not_the_service_start)) return CallFailure::not_the_service;
  if (failure.starts_with(k_connect_start)) {
    // "cannot connect to vexa_adapter at localhost:80: no connection within 1.5 s" is a timeout.
    // The same beginning with another cause, such as a refused connection, counts as not
    // listening.
    const bool timed_out = failure.ends_with(" s") &&
                           failure.find(": " + std::string(k_no_connection)) != std::string::npos;
    return timed_out ? CallFailure::connect_timeout : CallFailure::not_listening;
  }
  if (failure.starts_with(k_no_answer_start) &&
      failure.find(": " + std::string(k_no_answer)) != std::string::npos) {
    return CallFailure::answer_timeout;
  }
  if (failure.ends_with(k_closed_end)) return CallFailure::closed;
  return CallFailure::other;
}

// Fetches one document by HTTP from the address that also takes the JSON lines. Any three-digit
// status with complete headers is a success here, a 404 too, so the caller has to look at the
// status.
Result<DiscoveryAnswer> fetch_discovery(const CallSettings& settings, std::string_view target) {
  // The documents are small; a peer that sends more is not the service.
  constexpr std::size_t k_max_document_bytes = std::size_t{1} << 20;
  const Clock::time_point deadline = Clock::now() + settings.timeout;
  const std::string at = service_at(settings.address);
  Result<CallSocket> socket = connect_to(settings.address, deadline, settings.timeout, nullptr);
  if (!socket) return std::move(socket).failure();
  const std::string request = "GET " + std::string(target) +
                              " HTTP/1.1\r\nHost: " + settings.address +
                              "\r\nAccept: application/json\r\n\r\n";
  if (Result<void> sent = send_all(*socket, request, deadline, settings.timeout); !sent) {
    return fail("lost the connection to " + at + ": " + sent.error());
  }
  // The reply is taken as complete when the peer closes the connection; Content-Length is not
  // read. A peer that keeps it open leads to the timeout failure.
  Result<std::string> received =
      receive_to_end(*socket, k_max_document_bytes, deadline, settings.timeout);
  if (!received) return fail(std::string(k_no_answer_start) + at + ": " + received.error());
  if (received->empty()) return fail(at + std::string(k_closed_end));
  // "HTTP/1.1 200 OK", the headers, a blank line and the document, then the end of the stream.
  const std::string_view text = *received;
  const std::size_t head_end = text.find("\r\n\r\n");
  const std::string_view status_line = text.substr(0, text.find("\r\n"));
  int status = 0;
  // "HTTP/1.1 " fills the first nine characters, so the code stands at 9 to 11, followed by a
  // space or the end of the line. In "HTTP/1.1 200 OK" that gives 200.
  const bool has_status =
      status_line.starts_with("HTTP/1.1 ") && status_line.size() >= 12 &&
      std::from_chars(status_line.data() + 9, status_line.data() + 12, status).ec == std::errc() &&
      (status_line.size() == 12 || status_line[12] == ' ');
  if (!has_status || head_end == std::string_view::npos) {
    return not_the_service(settings.address, text.substr(0, text.find('\n')));
  }
  // The four bytes skipped are the two line ends that close the headers; the document after them
  // may be empty.
  return DiscoveryAnswer{status, std::string(text.substr(head_end + 4))};
}

}  // namespace adapter
