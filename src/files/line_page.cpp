#include "files/line_page.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "files/descriptor.hpp"
#include "files/index_sources.hpp"

namespace adapter {

namespace {

constexpr std::size_t k_block_bytes = std::size_t{1} << 20;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The bytes of the sequence a lead byte starts; 1 for anything else.
std::size_t sequence_length(char lead) {
  const auto byte = static_cast<unsigned char>(lead);
  if (byte >= 0xF0) return 4;
  if (byte >= 0xE0) return 3;
  if (byte >= 0xC0) return 2;
  return 1;
}

// Where the bytes end that hold only whole characters: a sequence cut by the block's end waits
// for the next block.
std::size_t complete_end(std::string_view bytes) {
  const std::size_t lowest = bytes.size() > 4 ? bytes.size() - 4 : 0;
  for (std::size_t at = bytes.size(); at > lowest; --at) {
    if (is_continuation(bytes[at - 1])) continue;
    return bytes.size() - (at - 1) < sequence_length(bytes[at - 1]) ? at - 1 : bytes.size();
  }
  return bytes.size();
}

// The page as the file's bytes come, block by block: lines counted and the wanted ones kept.
class PageBuilder {
 public:
  explicit PageBuilder(const LinePageRequest& request)
      : request_(request), budget_(request.max_bytes) {
    page_.start_column = request.start_column;
    page_.end_line = request.start_line - 1;
  }

  void feed(std::string_view bytes) {
    std::size_t i = 0;
    if (pending_cr_ && !bytes.empty()) {
      pending_cr_ = false;
      if (bytes[0] == '\n') i = 1;  // the LF of a CR LF split between blocks
    }
    while (i < bytes.size()) {
      std::size_t j = i;
      while (j < bytes.size() && bytes[j] != '\n' && bytes[j] != '\r') ++j;
      if (j > i) line_bytes(bytes.substr(i, j - i));
      if (j == bytes.size()) break;
      end_line();
      if (bytes[j] == '\r') {
        if (j + 1 == bytes.size()) {
          pending_cr_ = true;
        } else if (bytes[j + 1] == '\n') {
          ++j;
        }
      }
      i = j + 1;
    }
  }

  LinePage finish() {
    if (line_has_bytes_) end_line();  // the last line, without a line end
    page_.total_lines = line_ - 1;
    if (full_between_lines_) {
      const std::uint64_t next = page_.end_line + 1;
      const std::uint64_t last =
          std::min(request_.end_line.value_or(UINT64_MAX), page_.total_lines);
      if (next <= last) page_.next = LinePage::Next{next, 1};
    }
    return std::move(page_);
  }

 private:
  bool is_wanted(std::uint64_t line) const {
    return !done_ && line >= request_.start_line &&
           (!request_.end_line || line <= *request_.end_line);
  }

  void line_bytes(std::string_view bytes) {
    line_has_bytes_ = true;
    if (!is_wanted(line_)) {
      column_ += bytes.size();
      return;
    }
    std::size_t from = 0;
    if (line_ == request_.start_line && !collecting_) {
      // The start line's bytes before its column are passed over, the last few kept, so that a
      // column inside a character can start at that character instead.
      const std::uint64_t skip = request_.start_column - 1;
      if (column_ + bytes.size() <= skip) {
        remember(bytes);
        column_ += bytes.size();
        return;
      }
      from = static_cast<std::size_t>(skip - column_);
      remember(bytes.substr(0, from));
      collecting_ = true;
      if (is_continuation(bytes[from])) {
        std::size_t back = recent_.size();
        while (back > 0 && is_continuation(recent_[back - 1])) --back;
        if (back > 0) {
          current_.assign(recent_, back - 1);
          page_.start_column -= current_.size();
        }
      }
    }
    collecting_ = true;
    // Past what any cut can keep, the rest of the line is only counted.
    const std::size_t room = budget_ + 4 > current_.size() ? budget_ + 4 - current_.size() : 0;
    const std::string_view kept = bytes.substr(from, std::min(room, bytes.size() - from));
    current_.append(kept);
    if (kept.size() < bytes.size() - from) overflow_ = true;
    column_ += bytes.size();
  }

  void remember(std::string_view bytes) {
    recent_.append(bytes.substr(bytes.size() > 3 ? bytes.size() - 3 : 0));
    if (recent_.size() > 3) recent_.erase(0, recent_.size() - 3);
  }

  void end_line() {
    if (is_wanted(line_)) take_line();
    ++line_;
    column_ = 0;
    line_has_bytes_ = false;
    current_.clear();
    overflow_ = false;
    collecting_ = false;
  }

  void take_line() {
    const std::uint64_t piece_column = line_ == request_.start_line ? page_.start_column : 1;
    if (!overflow_ && current_.size() <= budget_) {
      page_.lines.push_back(std::move(current_));
      page_.end_line = line_;
      budget_ -= std::min(budget_, page_.lines.back().size() + 1);
      if (budget_ == 0 || (request_.end_line && line_ == *request_.end_line)) {
        full_between_lines_ = budget_ == 0;
        done_ = true;
      }
      return;
    }
    std::size_t keep = cut_length(current_, budget_);
    if (keep == 0 && !page_.lines.empty()) {
      // Not one character of it fits after the lines before: it starts the next page.
      page_.next = LinePage::Next{line_, piece_column};
      done_ = true;
      return;
    }
    if (keep == 0) keep = std::min(current_.size(), sequence_length(current_[0]));
    current_.resize(keep);
    page_.lines.push_back(std::move(current_));
    page_.end_line = line_;
    page_.next = LinePage::Next{line_, piece_column + keep};
    done_ = true;
  }

  // The longest prefix of at most `most` bytes that ends on a character boundary.
  static std::size_t cut_length(std::string_view text, std::size_t most) {
    if (text.size() <= most) return text.size();
    std::size_t cut = most;
    while (cut > 0 && is_continuation(text[cut])) --cut;
    return cut;
  }

  const LinePageRequest& request_;
  std::size_t budget_;
  LinePage page_;
  std::uint64_t line_ = 1;
  std::uint64_t column_ = 0;  // bytes of the line so far
  bool line_has_bytes_ = false;
  bool pending_cr_ = false;
  bool collecting_ = false;  // the line's bytes are being kept
  std::string current_;      // what is kept of the line
  bool overflow_ = false;    // the line holds more than `current_`
  std::string recent_;       // the last bytes of the start line passed over
  bool done_ = false;        // the page has what it can hold
  bool full_between_lines_ = false;
};

}  // namespace

PlaceKind kind_of_place(const Place& place) {
  const Descriptor fd(open_place(place, O_PATH));
  if (!fd) {
    // EINVAL: the text holds a NUL byte, and so names no file.
    if (errno == ENOENT || errno == ENOTDIR || errno == EINVAL) return PlaceKind::missing;
    if (errno == EXDEV) return PlaceKind::outside_root;
    return PlaceKind::unknown;
  }
  struct stat status;
  if (fstat(fd.get(), &status) != 0) return PlaceKind::unknown;
  if (S_ISREG(status.st_mode)) return PlaceKind::regular_file;
  if (S_ISDIR(status.st_mode)) return PlaceKind::directory;
  return PlaceKind::other;
}

Result<LinePage> read_line_page(const Place& place, const std::string& path_text,
                                const LinePageRequest& request) {
  // Non-blocking: a FIFO put in the file's place must not hold the read until a writer comes.
  const Descriptor fd(open_place(place, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == EXDEV) return fail(outside_root_text(path_text));
    return fail(os_error_text(errno));
  }
  struct stat status;
  if (fstat(fd.get(), &status) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(status.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(status.st_mode)) return fail("not a regular file");
  if (static_cast<std::uint64_t>(status.st_size) > k_max_source_bytes) {
    return fail(os_error_text(EFBIG));
  }
  PageBuilder page(request);
  const std::unique_ptr<char[]> block(new char[k_block_bytes]);
  std::size_t carried = 0;  // the start of a character cut by the last block's end
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.get() + carried, k_block_bytes - carried);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error_text(errno));
    if (n == 0) break;
    const auto read = static_cast<std::size_t>(n);
    total += read;
    if (total > k_max_source_bytes) return fail(os_error_text(EFBIG));  // grown meanwhile
    const std::string_view bytes(block.get(), carried + read);
    const std::size_t whole = complete_end(bytes);
    if (!is_valid_utf8(bytes.substr(0, whole))) return fail("stream did not contain valid UTF-8");
    page.feed(bytes.substr(carried));
    carried = bytes.size() - whole;
    std::memmove(block.get(), block.get() + whole, carried);
  }
  if (carried > 0) return fail("stream did not contain valid UTF-8");
  return page.finish();
}

}  // namespace adapter
