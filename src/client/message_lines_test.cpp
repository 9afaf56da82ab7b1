#include "client/message_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace adapter {
namespace {

// Each line as it was taken, "<too long>" for one past the bound.
std::vector<std::string> lines_of(std::string_view stream, std::size_t bound, std::size_t block) {
  MessageLines lines(bound);
  std::vector<std::string> taken;
  const MessageLines::Take take = [&](std::optional<std::string_view> line) {
    taken.push_back(line ? std::string(*line) : std::string("<too long>"));
  };
  for (std::size_t at = 0; at < stream.size(); at += block)
    lines.feed(stream.substr(at, block), take);
  lines.finish(take);
  return taken;
}

// The bound counts the line without its line end, wherever the blocks of the stream are cut:
// the line feed in the block that ends the line used to skip the check.
TEST(MessageLines, BoundsEveryLineExactlyWhateverTheBlocks) {
  struct Case {
    std::string_view stream;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"abcd\nx\n", {"abcd", "x"}},
      {"abcd\r\nx", {"abcd", "x"}},         // CR LF, and a last line without a line feed
      {"abcde\nx\n", {"<too long>", "x"}},  // one byte over
      {"abcde\r\nx\n", {"<too long>", "x"}},
      {"abcd\r\r\nx\n", {"<too long>", "x"}},  // only one carriage return is a line end
      {"abcdefghijkl\nx\n", {"<too long>", "x"}},
      {"abcdefghijkl", {"<too long>"}},  // cut by the end of the stream
      {"abcd\r", {"abcd"}},
      {"\n\r\n", {"", ""}},
      {"ab\ncd\nef", {"ab", "cd", "ef"}},
  };
  for (const Case& c : cases) {
    for (std::size_t block = 1; block <= c.stream.size(); ++block) {
      SCOPED_TRACE(testing::Message() << "stream " << testing::PrintToString(std::string(c.stream))
                                      << " in blocks of " << block);
      EXPECT_EQ(lines_of(c.stream, 4, block), c.lines);
    }
  }
}

}  // namespace
}  // namespace adapter
