#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "files/beneath.hpp"

namespace adapter {

// What a place is, looked at without reading it (links followed, confined below its root).
enum class PlaceKind {
  missing,       // nothing by that name, a name on the way is no directory, or a NUL byte
  outside_root,  // confined, and it resolves outside its allowed root
  regular_file,
  directory,
  other,    // a device, a FIFO, a socket
  unknown,  // it cannot be looked at (a directory on the way cannot be searched)
};
PlaceKind kind_of_place(const Place& place);

// Which lines of a file a reader wants, and how much of them one page may hold.
struct LinePageRequest {
  std::uint64_t start_line = 1;           // 1-based
  std::uint64_t start_column = 1;         // the byte of start_line the page begins at, 1-based
  std::optional<std::uint64_t> end_line;  // the last line wanted; none: to the file's end
  // The most bytes of text a page holds, each line's end counted as one byte, so that a file of
  // empty lines is paged too. A page holds at least one character or one line, so that a reader
  // who asks for the rest again and again gets to the end.
  std::size_t max_bytes = 0;
};

// Lines as a compiler numbers them: ended by LF, CR or CR LF; the last one may lack its end. The
// texts are without their line ends.
struct LinePage {
  std::vector<std::string> lines;
  std::uint64_t start_column = 1;  // where the first line begins: the asked column, moved back
                                   // to the start of the character it falls in
  std::uint64_t end_line = 0;      // the last line given, whole or in part; start_line - 1 for
                                   // none
  std::uint64_t total_lines = 0;
  // Where what was asked for goes on, when the page ended before it: a line and a byte column
  // of it (1 unless the page ended inside that line).
  struct Next {
    std::uint64_t line = 0;
    std::uint64_t column = 0;
  };
  std::optional<Next> next;
};

// Reads a page of a regular file's lines. The file is read once from start to end in blocks (its
// lines counted, its text checked), holding only the page, so a file of any length up to 1 GiB
// costs a block and the page. Fails with the system's text, "Is a directory (os error 21)",
// "not a regular file", "File too large (os error 27)", "stream did not contain valid UTF-8"
// (anywhere in the file), or outside_root_text(path_text) when a confined path resolved outside
// its root.
Result<LinePage> read_line_page(const Place& place, const std::string& path_text,
                                const LinePageRequest& request);

}  // namespace adapter
