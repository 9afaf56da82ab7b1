/*
 * Pins the exact text for errno values arriving bare, in the standard categories and in Asio's,
 * and for an Asio error that is no errno.
 */
#include "base/os_error.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <cerrno>

namespace adapter {
namespace {

TEST(OsErrorText, RendersEveryKindOfSystemErrorTheSameWay) {
  // The numbers and wording expected here are those of Linux with glibc.
  EXPECT_EQ(os_error_text(EADDRINUSE), "Address already in use (os error 98)");
  EXPECT_EQ(os_error_text(std::error_code(ECONNRESET, std::system_category())),
            "Connection reset by peer (os error 104)");
  EXPECT_EQ(os_error_text(std::make_error_code(std::errc::broken_pipe)),
            "Broken pipe (os error 32)");
  // Sockets report through Asio's own category.
  EXPECT_EQ(os_error_text(asio::error_code(asio::error::connection_reset)),
            "Connection reset by peer (os error 104)");
  EXPECT_EQ(os_error_text(asio::error_code(asio::error::no_descriptors)),
            "Too many open files (os error 24)");
}

TEST(OsErrorText, LeavesOtherCategoriesToTheirOwnDescription) {
  // Asio keeps eof in a category of its own, so no number is appended.
  EXPECT_EQ(os_error_text(asio::error_code(asio::error::eof)), "End of file");
}

}  // namespace
}  // namespace adapter
