#include "transport/line_reader.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <utility>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "transport/as_values.hpp"
#include "transport/mapped_storage.hpp"
#include "transport/off_loop.hpp"
#include "transport/readable_wait.hpp"

namespace adapter {

namespace {

// Own storage this large goes back to the allocator as soon as what it holds is small.
constexpr std::size_t k_shrink_above = std::size_t{64} << 10;

// Storage for a line this long is made on the pool (see mapped_storage.hpp): a line that fills
// the loop's buffer is likely longer still. Shorter ones, however many, keep to the loop, where
// their storage costs no hand-over.
constexpr std::size_t k_made_off_loop = EventLoop::k_read_buffer_bytes;

// Storage this large is mapped from the system on its own rather than taken from the heap:
// unfinished lines come and go in bursts, and heap blocks between them that live on (the
// reactor keeps its per-socket records for reuse) would keep the freed pages resident.
constexpr std::size_t k_mapped_storage = std::size_t{16} << 10;
constexpr std::size_t k_page = 4096;

// The capacity to ask of `allocate_storage` for at least `bytes`.
std::size_t storage_capacity(std::size_t bytes) {
  return bytes < k_mapped_storage ? bytes : (bytes + k_page - 1) / k_page * k_page;
}

// Storage of at least `capacity` bytes, which is set to what it got: the loop's spare, when it is
// large enough and `fit` allows a larger block, saves a mapping.
char* allocate_storage(EventLoop& loop, std::size_t& capacity, LineReader::Fit fit) {
  if (capacity < k_mapped_storage) return new char[capacity];
  if (fit == LineReader::Fit::at_least) {
    if (const auto [spare, spare_capacity] = loop.take_spare_storage(capacity); spare != nullptr) {
      capacity = spare_capacity;
      return spare;
    }
  }
  for (;;) {
    void* mapped =
        ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped != MAP_FAILED) return static_cast<char*>(mapped);
    // As operator new does: the new-handler may find memory, or throws.
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

// Heap storage goes back to the allocator; mapped storage becomes the loop's spare, or is
// unmapped off the loop.
void free_storage(EventLoop& loop, char* storage, std::size_t capacity) {
  if (storage == nullptr) return;
  if (capacity < k_mapped_storage) {
    delete[] storage;
  } else if (!loop.keep_spare_storage(storage, capacity)) {
    unmap_off_loop(loop.services(), storage, capacity);
  }
}

Result<std::optional<NextLine>> checked_line(std::string_view text, std::size_t max_bytes,
                                             std::size_t checked_up_to) {
  if (text.size() > max_bytes) return NextLine{LineEnd::over_bound, {}};
  if (text.size() <= checked_up_to && !is_valid_utf8(text)) {
    return fail("stream did not contain valid UTF-8");
  }
  return NextLine{LineEnd::line, text};
}

bool is_would_block(const std::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

// Reads what the socket holds into `buffer`, as read_some would, and sets `emptied` when the
// kernel says that nothing is left after it. With TCP_INQ each read carries the bytes still
// queued behind it, and a FIN still to be read counts as one: a read shorter than the buffer
// does not say as much, since it stops at an urgent mark and never returns a FIN with data.
std::size_t receive(int socket, std::span<char> buffer, bool hints, bool& emptied,
                    std::error_code& error) {
  emptied = false;
  iovec piece{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr message{};
  message.msg_iov = &piece;
  message.msg_iovlen = 1;
  if (hints) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
  ssize_t count;
  do {
    count = ::recvmsg(socket, &message, 0);
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    error = std::error_code(errno, asio::system_category());
    return 0;
  }
  if (count == 0) {
    error = asio::error::eof;
    return 0;
  }
  for (cmsghdr* item = CMSG_FIRSTHDR(&message); item != nullptr;
       item = CMSG_NXTHDR(&message, item)) {
    if (item->cmsg_level == SOL_TCP && item->cmsg_type == TCP_CM_INQ) {
      int left = 0;
      std::memcpy(&left, CMSG_DATA(item), sizeof left);
      emptied = left == 0;
    }
  }
  return static_cast<std::size_t>(count);
}

// A line of `max_bytes` may take two more: its carriage return and line feed.
std::size_t line_room(std::size_t max_bytes) {
  return max_bytes > SIZE_MAX - 2 ? SIZE_MAX : max_bytes + 2;
}

}  // namespace

LineReader::LineReader(asio::ip::tcp::socket& socket, EventLoop& loop)
    : LoopMember(loop), socket_(socket), loop_(loop), storage_hold_(loop.state().budget()) {
  // Reads are made only once the socket is readable, and must never wait in the kernel.
  std::error_code ignored;
  socket_.non_blocking(true, ignored);
  // Without the kernel's word that a read emptied the socket, every wait is preceded by a read
  // that finds nothing (an older kernel, or a socket that is not TCP).
  const int on = 1;
  inq_hints_ = ::setsockopt(socket_.native_handle(), SOL_TCP, TCP_INQ, &on, sizeof on) == 0;
}

LineReader::~LineReader() { release_storage(); }

bool LineReader::is_aside() const {
  return !aside_.empty() && unread_.data() >= aside_.data() &&
         unread_.data() <= aside_.data() + aside_.size();
}

bool LineReader::is_in_own_storage() const {
  return own_ != nullptr && unread_.data() >= own_ && unread_.data() <= own_ + own_capacity_;
}

bool LineReader::grow_mapped(std::size_t capacity) {
  void* const grown = ::mremap(own_, own_capacity_, capacity, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) return false;
  const std::size_t offset = static_cast<std::size_t>(unread_.data() - own_);
  own_ = static_cast<char*>(grown);
  own_capacity_ = capacity;
  unread_ = std::string_view(own_ + offset, unread_.size());
  storage_hold_.resize(capacity);
  return true;
}

void LineReader::resize_own(std::size_t capacity, Fit fit) {
  // Mapped storage grows without a copy of what it holds, unless the loop's spare saves the
  // system call.
  if (capacity > own_capacity_ && own_capacity_ >= k_mapped_storage && is_in_own_storage() &&
      !(fit == Fit::at_least && loop_.has_spare_storage(capacity)) && grow_mapped(capacity)) {
    return;
  }
  std::size_t granted = capacity;
  char* const resized = allocate_storage(loop_, granted, fit);
  if (!unread_.empty()) std::memcpy(resized, unread_.data(), unread_.size());
  unread_ = std::string_view(resized, unread_.size());
  if (own_capacity_ >= TransportState::k_large_buffer) loop_.state().large_buffer_freed();
  free_storage(loop_, own_, own_capacity_);
  own_ = resized;
  own_capacity_ = granted;
  std::string().swap(aside_);
  // What was set aside for it, and past that what it holds already: a spare larger than asked
  // for is held whole, and the bytes kept from the loop's buffer are all in memory.
  storage_hold_.resize(granted);
}

asio::awaitable<bool> LineReader::resize_off_loop(std::size_t capacity) {
  const ConnectionServices& services = loop_.services();
  if (capacity < k_made_off_loop || capacity <= own_capacity_ || !services.run_blocking ||
      loop_.has_spare_storage(capacity)) {
    co_return false;
  }
  // Mapped storage that holds the unread bytes grows where it is. Nothing on the loop touches
  // it meanwhile: the connection waits here, and the loop's calls into the reader look at own
  // storage only while the reader holds the loop's buffer, which it then does not.
  const bool grows = own_capacity_ >= k_mapped_storage && is_in_own_storage();
  std::function<char*()> make = [storage = grows ? own_ : nullptr,
                                 old_capacity = grows ? own_capacity_ : 0, capacity] {
    return map_faulted_in(storage, old_capacity, capacity);
  };
  resizing_ = true;
  Result<char*> made = co_await run_off_loop<char*>(std::move(make), services, TaskWeight::light);
  resizing_ = false;
  if (!made || *made == nullptr) co_return false;
  char* const storage = *made;
  if (grows) {
    const std::size_t offset = static_cast<std::size_t>(unread_.data() - own_);
    own_ = storage;
    own_capacity_ = capacity;
    unread_ = std::string_view(own_ + offset, unread_.size());
  } else {
    // The bytes are where they were, in heap storage of the reader's own or in the loop's
    // buffer, or aside, where a connection that took the buffer meanwhile had them copied.
    if (!unread_.empty()) std::memcpy(storage, unread_.data(), unread_.size());
    unread_ = std::string_view(storage, unread_.size());
    loop_.release_read_buffer(*this);
    free_storage(loop_, own_, own_capacity_);
    std::string().swap(aside_);
    own_ = storage;
    own_capacity_ = capacity;
  }
  storage_hold_.resize(capacity);
  co_return true;
}

void LineReader::keep_unread() {
  if (unread_.empty() || is_in_own_storage()) return;
  if (resizing_) {
    if (is_aside()) return;
    // The storage being made on the pool is not there yet, and mapping more here would wait
    // for the same lock: the bytes wait on the heap, counted, until it is.
    aside_.assign(unread_);
    unread_ = aside_;
    storage_hold_.resize(own_capacity_ + aside_.size());
    loop_.release_read_buffer(*this);
    return;
  }
  // Bytes already read are kept even past the budget; the next read waits for room instead.
  if (own_ != nullptr) {
    free_storage(loop_, own_, own_capacity_);
    own_ = nullptr;
    own_capacity_ = 0;
  }
  resize_own(storage_capacity(unread_.size()));
}

void LineReader::release_storage() {
  loop_.release_read_buffer(*this);
  unread_ = {};
  scanned_ = 0;
  std::string().swap(aside_);
  if (own_ == nullptr) {
    storage_hold_.release();
    return;
  }
  if (own_capacity_ >= TransportState::k_large_buffer) loop_.state().large_buffer_freed();
  if (own_capacity_ >= k_mapped_storage && !loop_.keep_spare_storage(own_, own_capacity_)) {
    // What the storage holds of the budget goes back once it is unmapped.
    unmap_off_loop(loop_.services(), own_, own_capacity_,
                   storage_hold_.split(storage_hold_.size()));
  } else if (own_capacity_ < k_mapped_storage) {
    delete[] own_;
  }
  own_ = nullptr;
  own_capacity_ = 0;
  storage_hold_.release();
}

void LineReader::on_sweep(std::uint64_t tick) {
  if (!waiting_ || unread_.empty() || tick - last_byte_tick_ <= loop_.line_timeout_ticks()) {
    return;
  }
  timed_out_ = true;
  cancel_wait();
}

void LineReader::cancel_wait() {
  if (!waiting_) return;
  std::error_code ignored;
  socket_.cancel(ignored);
}

bool LineReader::holds(std::string_view text) const {
  return own_ != nullptr && text.data() >= own_ && text.data() + text.size() <= own_ + own_capacity_;
}

std::string_view LineReader::keep_line(std::string_view line) {
  if (holds(line)) return line;
  // In the loop's buffer, where the unread bytes follow it (a line feed, perhaps a carriage
  // return, between): they move with it, so that nothing of the reader stays in that buffer.
  const auto unread_at = static_cast<std::size_t>(unread_.data() - line.data());
  const std::size_t bytes = unread_at + unread_.size();
  std::size_t capacity = storage_capacity(bytes);
  char* const storage = allocate_storage(loop_, capacity, Fit::at_least);
  std::memcpy(storage, line.data(), bytes);
  loop_.release_read_buffer(*this);
  free_storage(loop_, own_, own_capacity_);
  own_ = storage;
  own_capacity_ = capacity;
  unread_ = std::string_view(storage + unread_at, unread_.size());
  storage_hold_.resize(capacity);
  return std::string_view(storage, line.size());
}

void LineReader::release_line() {
  if (unread_.empty()) {
    release_storage();
  } else if (own_capacity_ > k_shrink_above && unread_.size() < own_capacity_ / 4 &&
             is_in_own_storage()) {
    // What follows a long line: keep only that, so that a busy connection does not hold the
    // long line's storage for ever.
    resize_own(storage_capacity(unread_.size()), Fit::exact);
    storage_hold_.give_up_forced();
  }
}

Result<std::optional<NextLine>> LineReader::line_in_memory(std::size_t max_bytes,
                                                           std::size_t checked_up_to) {
  release_line();
  return find_line(max_bytes, checked_up_to);
}

Result<std::optional<NextLine>> LineReader::find_line(std::size_t max_bytes,
                                                      std::size_t checked_up_to) {
  if (unread_.size() > scanned_) {
    const char* const start = unread_.data();
    const auto* feed =
        static_cast<const char*>(std::memchr(start + scanned_, '\n', unread_.size() - scanned_));
    if (feed != nullptr) {
      std::string_view text(start, static_cast<std::size_t>(feed - start));
      unread_.remove_prefix(text.size() + 1);
      scanned_ = 0;
      if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
      return checked_line(text, max_bytes, checked_up_to);
    }
    scanned_ = unread_.size();
  }
  // One byte more than the bound may still be the carriage return before the line feed.
  if (unread_.size() > max_bytes + 1 && max_bytes < SIZE_MAX) {
    return NextLine{LineEnd::over_bound, {}};
  }
  if (at_end_) {
    if (unread_.empty()) return NextLine{LineEnd::end_of_stream, {}};
    // The last line ended with the stream: no line feed, so no carriage return is removed.
    const std::string_view text = unread_;
    unread_ = std::string_view(text.data() + text.size(), 0);
    scanned_ = 0;
    return checked_line(text, max_bytes, checked_up_to);
  }
  return std::optional<NextLine>();
}

asio::awaitable<Result<NextLine>> LineReader::next_line(std::size_t max_bytes) {
  release_line();
  for (;;) {
    Result<std::optional<NextLine>> in_memory = find_line(max_bytes);
    if (!in_memory) co_return std::move(in_memory).failure();
    if (*in_memory) co_return **in_memory;
    if (loop_.is_stopping()) co_return NextLine{LineEnd::end_of_stream, {}};
    if (unread_.empty()) {
      // This writes nothing, so it reads until the socket would block before it waits.
      Result<bool> must_wait = must_wait_between_lines(Write::none);
      if (!must_wait) co_return std::move(must_wait).failure();
      if (!*must_wait) continue;
      const IdleWait wait(*this);
      auto [error] = co_await async_wait_readable(socket_, k_as_values);
      if (loop_.is_stopping()) co_return NextLine{LineEnd::end_of_stream, {}};
      if (error) co_return fail(os_error_text(error));
      continue;
    }
    Result<void> more = co_await read_rest_of_line(max_bytes);
    if (!more) co_return std::move(more).failure();
    // A partial line is dropped when the loop stops.
    if (stopped_) co_return NextLine{LineEnd::end_of_stream, {}};
  }
}

asio::awaitable<Result<std::optional<std::size_t>>> LineReader::read_more(std::size_t max_bytes) {
  if (loop_.is_stopping()) co_return std::nullopt;
  const std::size_t before = unread_.size();
  Result<void> more = co_await read_rest_of_line(max_bytes);
  if (!more) co_return std::move(more).failure();
  if (stopped_) co_return std::nullopt;
  co_return unread_.size() - before;
}

Result<bool> LineReader::must_wait_between_lines(Write write) {
  if (!unread_.empty() || at_end_) return false;
  // Nothing is held between lines: bytes go to the loop's buffer, and stay there unless
  // another connection needs it first.
  release_storage();
  // Emptied by the last read: bytes that came after it end the wait, so a read now would only
  // learn that there are none.
  if (std::exchange(drained_, false) && write == Write::follows) return true;
  const std::span<char> buffer = loop_.take_read_buffer(*this);
  std::error_code error;
  bool emptied = false;
  const std::size_t count = receive(socket_.native_handle(), buffer, inq_hints_, emptied, error);
  if (!error) {
    drained_ = emptied;
    unread_ = std::string_view(buffer.data(), count);
    last_byte_tick_ = loop_.tick();
    return false;
  }
  loop_.release_read_buffer(*this);
  if (error == asio::error::eof) {
    at_end_ = true;
    return false;
  }
  if (is_would_block(error)) return true;
  return fail(os_error_text(error));
}

asio::awaitable<Result<void>> LineReader::wait_readable() {
  waiting_ = true;
  auto [error] = co_await async_wait_readable(socket_, k_as_values);
  waiting_ = false;
  if (timed_out_) co_return fail("request line timed out");
  if (loop_.is_stopping()) {
    stopped_ = true;
    co_return Result<void>{};
  }
  if (error) co_return fail(os_error_text(error));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> LineReader::read_rest_of_line(std::size_t max_bytes) {
  // The loop's buffer is another connection's as soon as this one waits: the bytes go to
  // storage of the reader's own first.
  if (!unread_.empty() && !is_in_own_storage()) {
    co_await resize_off_loop(storage_capacity(unread_.size()));
  }
  keep_unread();
  loop_.release_read_buffer(*this);
  for (;;) {
    std::error_code error;
    const std::size_t available = socket_.available(error);
    if (error) co_return fail(os_error_text(error));
    // Read what is there (at least a byte, to learn of the end), up to what the bound allows.
    const std::size_t room = line_room(max_bytes);
    const std::size_t wanted = std::clamp<std::size_t>(
        available, 1,
        std::min(k_most_read_bytes, room > unread_.size() ? room - unread_.size() : 1));
    if (!co_await make_room(wanted, max_bytes)) co_return Result<void>{};
    char* const tail = own_ + unread_.size();
    const std::size_t count = socket_.read_some(asio::buffer(tail, wanted), error);
    // Whatever the last read between lines learnt, this one read later.
    drained_ = false;
    if (is_would_block(error)) {
      // Only now: the reactor reports readiness once, when it changes, so bytes that arrived
      // while this connection was not waiting would never wake a wait begun before reading.
      Result<void> waited = co_await wait_readable();
      if (!waited || stopped_) co_return waited;
      continue;
    }
    if (error == asio::error::eof) {
      at_end_ = true;
      co_return Result<void>{};
    }
    if (error) co_return fail(os_error_text(error));
    unread_ = std::string_view(unread_.data(), unread_.size() + count);
    last_byte_tick_ = loop_.tick();
    co_return Result<void>{};
  }
}

asio::awaitable<bool> LineReader::make_room(std::size_t more, std::size_t max_bytes) {
  if (unread_.data() != own_) {
    std::memmove(own_, unread_.data(), unread_.size());
    unread_ = std::string_view(own_, unread_.size());
  }
  if (own_capacity_ - unread_.size() >= more) co_return true;
  // Growing by half at a time keeps the copying linear in the line's length.
  const std::size_t capacity = storage_capacity(std::max(
      unread_.size() + more, std::min(own_capacity_ + own_capacity_ / 2, line_room(max_bytes))));
  if (!co_await set_aside(loop_, storage_hold_, capacity - own_capacity_)) {
    stopped_ = true;
    co_return false;
  }
  if (!co_await resize_off_loop(capacity)) resize_own(capacity);
  co_return true;
}

}  // namespace adapter
