#pragma once

// base: the vocabulary every folder shares (results, text, JSON values and their writer and
// reader, socket addresses, the worker pool); it knows nothing of the service and uses nothing.

#include <concepts>
#include <string>
#include <utility>
#include <variant>

namespace adapter {

// An error text written in the client's words by the layer that knows the cause.
struct Failure {
  std::string text;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }

// A value or an error text. Member names follow std::expected so that moving to C++23 is a
// rename.
template <typename T>
class [[nodiscard]] Result {
 public:
  template <typename U = T>
    requires std::constructible_from<T, U&&>
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure.text)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& operator*() & { return std::get<0>(state_); }
  const T& operator*() const& { return std::get<0>(state_); }
  T&& operator*() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &std::get<0>(state_); }
  const T* operator->() const { return &std::get<0>(state_); }
  T& value() & { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }

  const std::string& error() const& { return std::get<1>(state_); }
  std::string&& error() && { return std::get<1>(std::move(state_)); }
  // The failure, to pass on as the failure of a result of another type.
  Failure failure() && { return Failure{std::get<1>(std::move(state_))}; }

 private:
  // Indexed, not typed, so that Result<std::string> keeps value and error apart.
  std::variant<T, std::string> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Failure failure) : error_(std::move(failure.text)), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  const std::string& error() const& { return error_; }
  std::string&& error() && { return std::move(error_); }
  Failure failure() && { return Failure{std::move(error_)}; }

 private:
  std::string error_;
  bool failed_ = false;
};

}  // namespace adapter
