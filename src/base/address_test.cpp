/*
 * Pins down which address texts are taken as literals, which are left to name resolution and which
 * are refused. Tables of texts run through the parser and the splitter, and literals are written
 * back to text to show what was really stored. No socket is opened and no name is looked up.
 */
#include "base/address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace adapter {
namespace {

TEST(ListenAddress, TakesTheVariableVerbatimUnlessAbsentOrNotUtf8) {
  EXPECT_EQ(listen_address(nullptr), "127.0.0.1:8787");
  // The byte FF cannot occur in UTF-8, so the default is used.
  EXPECT_EQ(listen_address("\xFF:80"), "127.0.0.1:8787");
  // Empty is not the same as absent: it is valid UTF-8 and is kept, as are the blanks in the next
  // case.
  EXPECT_EQ(listen_address(""), "");
  EXPECT_EQ(listen_address(" 0.0.0.0:9000 "), " 0.0.0.0:9000 ");
  EXPECT_EQ(listen_address("h\xC3\xB6st:1"), "h\xC3\xB6st:1");
}

TEST(ParseSocketAddress, AcceptsOnlyWholeLiteralAddresses) {
  struct Case {
    std::string_view text;
    std::string_view address;  // empty: not a literal
    // Left at 0 and not compared for texts that must be refused.
    std::uint16_t port = 0;
  };
  const Case cases[] = {
      {"127.0.0.1:8787", "127.0.0.1", 8787},
      {"0.0.0.0:9000", "0.0.0.0", 9000},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"255.255.255.255:65535", "255.255.255.255", 65535},
      {"127.0.0.1:008787", "127.0.0.1", 8787},
      {"[::1]:8787", "::1", 8787},
      {"[::]:1", "::", 1},
      {"[::ffff:10.1.2.3]:80", "::ffff:10.1.2.3", 80},
      {"localhost:8787", ""},
      {"127.0.0.1", ""},
      {"127.0.0.1:", ""},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:+80", ""},
      {"127.0.0.1: 80", ""},
      {" 127.0.0.1:80", ""},
      {"127.1:80", ""},     // no shorthand quads
      {"01.2.3.4:80", ""},  // no leading zeros in an octet
      {"256.0.0.1:80", ""},
      {"::1:80", ""},  // IPv6 needs its brackets
      {"[::1]", ""},
      {"[127.0.0.1]:80", ""},
      {"[::1%1]:80", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<SocketAddress> address = parse_socket_address(c.text);
    if (c.address.empty()) {
      // The message dereferences the address, which is sound because it is evaluated just when the
      // expectation fails, that is when an address exists.
      EXPECT_FALSE(address) << socket_host_text(*address);
      continue;
    }
    // Must stop the test on failure, since the next lines dereference the result.
    ASSERT_TRUE(address);
    EXPECT_EQ(socket_host_text(*address), c.address);
    EXPECT_EQ(socket_port(*address), c.port);
  }
}

TEST(SplitHostAndPort, SplitsAtTheLastColonAndChecksThePort) {
  struct Case {
    std::string_view text;
    // The expected host when the split succeeds, the expected error text when it fails.
    std::string_view host_or_error;
    std::uint16_t port = 0;
  };
  // In "[::1]" the last colon lies inside the brackets, so "1]" is taken as the port and the error
  // is about the port, not the address.
  const Case cases[] = {
      {"localhost:8787", "localhost", 8787},
      {"::1:80", "::1", 80},
      {"a:b:0", "a:b", 0},
      {":80", "", 80},
      {"", "invalid socket address"},
      {"127.0.0.1", "invalid socket address"},
      {"localhost:", "invalid port value"},
      {"127.0.0.1:99999", "invalid port value"},
      {"host:8o", "invalid port value"},
      {"host:-1", "invalid port value"},
      {"[::1]", "invalid port value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<HostAndPort> split = split_host_and_port(c.text);
    if (!split) {
      // A case that fails or succeeds against expectation is still caught, as its text then
      // differs from the one in the table.
      EXPECT_EQ(split.error(), c.host_or_error);
      continue;
    }
    EXPECT_EQ(split->host, c.host_or_error);
    EXPECT_EQ(split->port, c.port);
  }
}

}  // namespace
}  // namespace adapter
