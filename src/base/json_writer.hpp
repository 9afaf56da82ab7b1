#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace adapter {

// Writes a document of fixed shape (an envelope, a repository map) in the compact encoding
// without a tree: literals, string literals, numbers and text already encoded, in the order
// given. Such a document is dozens of short pieces, and appending them to `out` one by one costs
// more than the bytes do, so they are gathered in a stack buffer and appended a buffer at a
// time; a piece too long for the buffer goes straight to `out`.
//
// `out` holds everything written once the writer is destroyed or flushed() is called; until
// then nothing else may append to it.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}
  ~JsonWriter() { flush(); }
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  // Punctuation and keys written out by hand, e.g. R"(,"name":)". A literal's size is known
  // here, so its copy needs no call.
  template <std::size_t N>
  void literal(const char (&text)[N]) {
    if (N - 1 > room()) flush();
    std::memcpy(end_, text, N - 1);
    end_ += N - 1;
  }
  // Text that is already JSON, written as it is.
  void encoded(std::string_view text) {
    if (text.empty()) return;  // may have no bytes at all, which memcpy must not be given
    if (text.size() > room()) flush();
    if (text.size() > room()) {
      out_.append(text);
      return;
    }
    std::memcpy(end_, text.data(), text.size());
    end_ += text.size();
  }
  // A string literal, quotes included.
  void string(std::string_view text) {
    if (json_string_bound(text) > room()) flush();
    if (json_string_bound(text) > room()) {
      write_json_string(text, out_);
      return;
    }
    end_ = put_json_string(text, end_);
  }
  // One string literal of `head` followed by `tail`. Escapes never span the two, so each is
  // escaped on its own.
  void string(std::string_view head, std::string_view tail) {
    if (tail.empty()) return string(head);
    if (json_string_bound(head) + json_string_bound(tail) > room()) flush();
    if (json_string_bound(head) + json_string_bound(tail) > room()) {
      std::string joined;
      joined.reserve(head.size() + tail.size());
      joined.append(head).append(tail);
      write_json_string(joined, out_);
      return;
    }
    *end_++ = '"';
    end_ = put_json_string_body(head, end_);
    end_ = put_json_string_body(tail, end_);
    *end_++ = '"';
  }
  void unsigned_number(std::uint64_t value) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    encoded(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  // A small document (details, cost) in pieces as well; arrays, floats and the like, which such
  // documents rarely carry, through the tree writer.
  void value(const JsonValue& value);
  // How many bytes `out` holds once what is written so far is flushed.
  std::size_t size() const { return out_.size() + static_cast<std::size_t>(end_ - buffer_); }
  // Everything written so far, in `out`, for a writer of its own, e.g. write_compact for a
  // large tree; this writer goes on after what that one appends.
  std::string& flushed() {
    flush();
    return out_;
  }

 private:
  std::size_t room() const { return static_cast<std::size_t>(buffer_ + sizeof buffer_ - end_); }
  void flush() {
    out_.append(buffer_, end_);
    end_ = buffer_;
  }

  std::string& out_;
  char buffer_[1024];
  char* end_ = buffer_;
};

}  // namespace adapter
