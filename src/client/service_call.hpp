#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "envelope/request.hpp"

namespace adapter {

inline constexpr std::chrono::milliseconds k_default_call_timeout = std::chrono::seconds(120);
// A repository map of a large tree is one long line; past this the answer is refused rather
// than held.
inline constexpr std::size_t k_max_answer_bytes = std::size_t{256} << 20;
// The failure text of a call that CallControl::cancel() stopped.
inline constexpr std::string_view k_call_cancelled = "the call was cancelled";

// Where the service listens and how long one call may take, connecting included.
struct CallSettings {
  std::string address;  // HOST:PORT in any form VEXA_ADAPTER_ADDR takes
  std::chrono::milliseconds timeout = k_default_call_timeout;
  std::size_t max_answer_bytes = k_max_answer_bytes;  // an answer line longer is refused
};

// Lets another thread stop the calls made on behalf of one request, and watch them. Thread
// safe. cancel() shuts down every connection the calls have open, so that a call blocked
// waiting for the service returns at once with k_call_cancelled; calls started afterwards fail
// the same way before connecting.
class CallControl {
 public:
  void cancel();
  bool is_cancelled() const { return cancelled_.load(); }
  // Bytes of answers received so far, for progress reports.
  std::size_t bytes_received() const { return bytes_received_.load(); }

  // For call_service: registers an open connection; false when already cancelled.
  bool attach(int fd);
  void detach(int fd);
  // Makes `child` cancelled with this one (at once, if this one already is), for calls that
  // one request makes in parallel and may also stop on its own.
  void link(CallControl& child);
  void unlink(CallControl& child);
  void add_received(std::size_t bytes) { bytes_received_ += bytes; }

 private:
  std::mutex mutex_;  // guards fds_ and children_, and orders attach() against cancel()
  std::vector<int> fds_;
  std::vector<CallControl*> children_;
  std::atomic<bool> cancelled_{false};
  std::atomic<std::size_t> bytes_received_{0};
};

// An answer that matched its request. The line is checked by the JSON grammar and read only as
// far as the envelope's members go: the data document stays text, so that a map of many
// megabytes costs its bytes and not a tree several times its size.
class ServiceAnswer {
 public:
  // The line as received, without the line end.
  std::string_view line() const { return {bytes_.get(), size_}; }
  bool is_ok() const { return is_ok_; }
  // For an "ok" answer: the text of the data document.
  std::string_view data() const { return line().substr(data_begin_, data_size_); }
  // For an "error" answer: the error object.
  const JsonValue& error() const { return error_; }
  std::string_view error_code() const;
  std::string_view error_message() const;
  // For an "error" answer: "CODE: message".
  std::string error_summary() const;
  // The whole envelope as a tree (for showing it to a person).
  Result<JsonValue> envelope() const;

 private:
  friend Result<ServiceAnswer> read_service_answer(std::unique_ptr<char, void (*)(void*)> bytes,
                                                   std::size_t size,
                                                   const RequestEnvelope& request);
  ServiceAnswer(std::unique_ptr<char, void (*)(void*)> bytes, std::size_t size)
      : bytes_(std::move(bytes)), size_(size) {}

  std::unique_ptr<char, void (*)(void*)> bytes_;
  std::size_t size_;
  bool is_ok_ = false;
  std::size_t data_begin_ = 0;
  std::size_t data_size_ = 0;
  JsonValue error_;
};

// Checks an answer line (malloc'ed, `size` bytes, line end removed) against its request; the
// failure text says what is wrong with it.
Result<ServiceAnswer> read_service_answer(std::unique_ptr<char, void (*)(void*)> bytes,
                                          std::size_t size, const RequestEnvelope& request);

// A request for `action` with fresh request and trace identifiers.
RequestEnvelope make_call_request(std::string action, JsonValue payload);

// Sends the request on a connection of its own and waits for the answer, all within the
// timeout; the connection is closed before returning. The failure texts name the address:
// the service could not be reached, did not answer in time, or answered something that is not
// the response envelope to this request (call_failure_kind tells which). With a control, the
// call can be cancelled.
Result<ServiceAnswer> call_service(const CallSettings& settings, const RequestEnvelope& request,
                                   CallControl* control = nullptr);

// What stopped a call, for advice on what to do next.
enum class CallFailure {
  cancelled,
  bad_address,      // the address is not HOST:PORT
  unknown_host,     // its host name does not resolve
  not_listening,    // the connection was refused, or failed otherwise
  connect_timeout,  // nothing took the connection in time
  answer_timeout,   // the service did not answer in time
  not_the_service,  // another program answers at the address
  closed,           // the service closed the connection without an answer
  other,            // lost the connection, or a malformed answer
};
// The kind of a failure text of call_service or fetch_discovery.
CallFailure call_failure_kind(std::string_view failure);

// A discovery document (GET /health, /methods, /extensions) as the service answered it.
struct DiscoveryAnswer {
  int status = 0;  // 200, or 404 for a target this service does not know
  std::string body;
};
// Fetches `target` within the timeout, with the failure texts of call_service.
Result<DiscoveryAnswer> fetch_discovery(const CallSettings& settings, std::string_view target);

}  // namespace adapter
