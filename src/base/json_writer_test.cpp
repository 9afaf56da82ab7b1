#include "base/json_writer.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_reader.hpp"

namespace adapter {
namespace {

// A text of `size` bytes that needs escapes here and there, so that its bound and its written
// size differ.
std::string text_of(std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) text.push_back("ab\"c\\d\ne\x01"[i % 9]);
  return text;
}

TEST(JsonWriter, PiecesArriveInOrderWhereverTheBufferFills) {
  // Sizes around the buffer's kilobyte and around the room a string's bound asks for.
  const std::size_t sizes[] = {0, 1, 7, 100, 169, 170, 171, 500, 1023, 1024, 1025, 4000};
  for (const std::size_t lead : sizes) {
    for (const std::size_t size : sizes) {
      SCOPED_TRACE(testing::Message() << "lead " << lead << ", size " << size);
      std::string written;
      std::string expected;
      {
        JsonWriter writer(written);
        writer.encoded(std::string(lead, 'x'));
        expected.append(lead, 'x');
        writer.literal(R"(,"key":)");
        expected.append(R"(,"key":)");
        writer.string(text_of(size));
        write_json_string(text_of(size), expected);
        writer.string(text_of(size), text_of(lead));
        write_json_string(text_of(size) + text_of(lead), expected);
        writer.unsigned_number(18446744073709551615U);
        expected.append("18446744073709551615");
        writer.encoded(std::string(size, 'y'));
        expected.append(size, 'y');
        // Another writer appends after what this one holds, and this one goes on after it.
        write_json_string(text_of(lead), writer.flushed());
        write_json_string(text_of(lead), expected);
        writer.literal("}");
        expected.append("}");
      }
      EXPECT_EQ(written, expected);
    }
  }
}

TEST(JsonWriter, ValueWritesWhatTheTreeWriterWrites) {
  Result<JsonValue> tree = decode_json(
      R"({"b":{"z":"q\"uote","a":{}},"a":[1,-2,2.5,null,true,"x"],"n":18446744073709551615,)"
      R"("m":-9223372036854775808,"f":3.0,"s":"line\nbreak","e":""})");
  ASSERT_TRUE(tree) << tree.error();
  for (const std::size_t lead : {0, 1000, 1020}) {
    SCOPED_TRACE(lead);
    std::string written;
    {
      JsonWriter writer(written);
      writer.encoded(std::string(lead, ' '));
      writer.value(*tree);
      writer.literal("]");
    }
    EXPECT_EQ(written, std::string(lead, ' ') + to_compact_json(*tree) + "]");
  }
}

}  // namespace
}  // namespace adapter
