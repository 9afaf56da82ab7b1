#include "client/service_call.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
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

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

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
    std::string fraction = std::to_string(1000 + count % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

// Waits until `fd` is ready for `events`; false when the deadline passed first.
Result<bool> wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready =
        ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return fail(os_error_text(errno));
  }
}

Result<Socket> connect_endpoint(const sockaddr* address, socklen_t length,
                                Clock::time_point deadline, std::chrono::milliseconds timeout) {
  Socket socket(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.fd() < 0) return fail(os_error_text(errno));
  if (::connect(socket.fd(), address, length) == 0) return socket;
  if (errno != EINPROGRESS) return fail(os_error_text(errno));
  Result<bool> ready = wait_for(socket.fd(), POLLOUT, deadline);
  if (!ready) return fail(std::move(ready).error());
  if (!*ready) return fail("no connection within " + seconds_text(timeout));
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) return fail(os_error_text(error));
  return socket;
}

// The same address forms as the service's listener: a literal socket address is used as it is,
// anything else is a host name, and each of its addresses is tried in turn.
Result<Socket> connect_to(std::string_view address, Clock::time_point deadline,
                          std::chrono::milliseconds timeout) {
  if (std::optional<SocketAddress> literal = parse_socket_address(address)) {
    return connect_endpoint(literal->data(), literal->size, deadline, timeout);
  }
  Result<HostAndPort> named = split_host_and_port(address);
  if (!named) return fail(std::move(named).error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int status =
      ::getaddrinfo(named->host.c_str(), std::to_string(named->port).c_str(), &hints, &found);
  if (status != 0) return fail(status == EAI_SYSTEM ? os_error_text(errno) : gai_strerror(status));
  std::string last_error = "could not resolve to any address";
  std::optional<Socket> connected;
  for (const addrinfo* entry = found; entry != nullptr && !connected; entry = entry->ai_next) {
    Result<Socket> attempt = connect_endpoint(entry->ai_addr, entry->ai_addrlen, deadline, timeout);
    if (attempt) {
      connected.emplace(std::move(*attempt));
    } else {
      last_error = std::move(attempt).error();
    }
  }
  ::freeaddrinfo(found);
  if (!connected) return fail(std::move(last_error));
  return std::move(*connected);
}

Result<void> send_all(const Socket& socket, std::string_view bytes, Clock::time_point deadline,
                      std::chrono::milliseconds timeout) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(os_error_text(errno));
    Result<bool> ready = wait_for(socket.fd(), POLLOUT, deadline);
    if (!ready) return fail(std::move(ready).error());
    if (!*ready) return fail("the request was not taken within " + seconds_text(timeout));
  }
  return {};
}

enum class LineEnd { line_feed, end_of_stream };

struct ReceivedLine {
  std::string bytes;
  LineEnd end;
};

Result<ReceivedLine> receive_line(const Socket& socket, Clock::time_point deadline,
                                  std::chrono::milliseconds timeout) {
  std::string buffer;
  char block[65536];
  for (;;) {
    const ssize_t got = ::recv(socket.fd(), block, sizeof block, 0);
    if (got > 0) {
      const std::string_view chunk(block, static_cast<std::size_t>(got));
      const std::size_t lf = chunk.find('\n');
      buffer.append(chunk.substr(0, lf));
      if (buffer.size() > k_max_answer_bytes) {
        return fail("the answer exceeds " + std::to_string(k_max_answer_bytes) + " bytes");
      }
      if (lf != std::string_view::npos) return ReceivedLine{std::move(buffer), LineEnd::line_feed};
      continue;
    }
    if (got == 0) return ReceivedLine{std::move(buffer), LineEnd::end_of_stream};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(os_error_text(errno));
    Result<bool> ready = wait_for(socket.fd(), POLLIN, deadline);
    if (!ready) return fail(std::move(ready).error());
    if (!*ready) return fail("no answer within " + seconds_text(timeout));
  }
}

const std::string* string_member(const JsonValue& value, std::string_view key) {
  const JsonValue* member = value.find(key);
  return member == nullptr ? nullptr : member->if_string();
}

// Empty when the envelope is a well-formed answer to `request`, else what is wrong with it.
std::string answer_fault(const JsonValue& envelope, const RequestEnvelope& request) {
  if (!envelope.is_object()) return "not a JSON object";
  const std::string* status = string_member(envelope, "status");
  if (status == nullptr || (*status != "ok" && *status != "error")) {
    return R"(no "status" of "ok" or "error")";
  }
  const std::string* request_id = string_member(envelope, "request_id");
  if (request_id == nullptr || *request_id != request.request_id) {
    return R"("request_id" is not the request's)";
  }
  if (*status == "ok") {
    if (envelope.find("data") == nullptr) return R"(no "data")";
    return "";
  }
  const JsonValue* error = envelope.find("error");
  if (error == nullptr || string_member(*error, "code") == nullptr ||
      string_member(*error, "message") == nullptr) {
    return R"(no "error" with a "code" and a "message")";
  }
  return "";
}

}  // namespace

bool ServiceAnswer::is_ok() const {
  const std::string* status = string_member(envelope, "status");
  return status != nullptr && *status == "ok";
}

std::string ServiceAnswer::error_summary() const {
  const JsonValue* error = envelope.find("error");
  if (error == nullptr) return "";
  const std::string* code = string_member(*error, "code");
  const std::string* message = string_member(*error, "message");
  return (code ? *code : "") + ": " + (message ? *message : "");
}

RequestEnvelope make_call_request(std::string action, JsonValue payload) {
  RequestEnvelope request;
  request.version = k_protocol_version;
  request.request_id = random_identifier("req-");
  request.trace_id = random_identifier("trace-");
  request.source = "vexa_call";
  request.target = "repo";
  request.action = std::move(action);
  request.payload = std::move(payload);
  return request;
}

Result<ServiceAnswer> call_service(const CallSettings& settings, const RequestEnvelope& request) {
  const Clock::time_point deadline = Clock::now() + settings.timeout;
  const std::string at = "vexa_adapter at " + settings.address;
  Result<Socket> socket = connect_to(settings.address, deadline, settings.timeout);
  if (!socket) return fail("cannot connect to " + at + ": " + socket.error());

  std::string line;
  write_compact(request, line);
  line.push_back('\n');
  if (Result<void> sent = send_all(*socket, line, deadline, settings.timeout); !sent) {
    return fail("lost the connection to " + at + ": " + sent.error());
  }
  Result<ReceivedLine> received = receive_line(*socket, deadline, settings.timeout);
  if (!received) return fail("no answer from " + at + ": " + received.error());
  if (received->end == LineEnd::end_of_stream) {
    if (received->bytes.empty()) return fail(at + " closed the connection without an answer");
    return fail("malformed answer from " + at + ": the line ends without a line feed");
  }
  ServiceAnswer answer{std::move(received->bytes), JsonValue()};
  if (!answer.line.empty() && answer.line.back() == '\r') answer.line.pop_back();
  if (!is_valid_utf8(answer.line)) {
    return fail("malformed answer from " + at + ": stream did not contain valid UTF-8");
  }
  Result<JsonValue> envelope = decode_json(answer.line);
  if (!envelope) return fail("malformed answer from " + at + ": " + envelope.error());
  if (const std::string fault = answer_fault(*envelope, request); !fault.empty()) {
    return fail("malformed answer from " + at + ": " + fault);
  }
  answer.envelope = std::move(*envelope);
  return answer;
}

}  // namespace adapter
