#include "transport/readable_wait.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/write.hpp>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

namespace adapter {
namespace {

using asio::ip::tcp;

// A loopback connection whose server end is non-blocking, as a connection's socket is.
struct Connection {
  explicit Connection(asio::io_context& context)
      : acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        client(context),
        server(context) {
    client.connect(acceptor.local_endpoint());
    server = acceptor.accept();
    server.non_blocking(true);
  }
  // Reads what there is; false when nothing is there.
  bool read_some() {
    char bytes[64];
    std::error_code error;
    server.read_some(asio::buffer(bytes), error);
    return !error;
  }
  void send(std::string_view bytes) { asio::write(client, asio::buffer(bytes)); }

  tcp::acceptor acceptor;
  tcp::socket client;
  tcp::socket server;
};

// Runs what is ready now, the reactor included, several times over: loopback bytes are in the
// socket by the time send returns, but a turn may end before the reactor has looked.
void run_ready(asio::io_context& context) {
  for (int i = 0; i < 5; ++i) {
    context.poll();
    context.restart();
  }
}

// Waits for the first time and reads until nothing is left: the state every later wait of a
// connection starts from. In the reactor's queue a new socket's first wait ends at once, for
// the caller to read; Asio's own wait waits for bytes, and is cancelled here.
void drain(asio::io_context& context, Connection& connection) {
  std::optional<std::error_code> first;
  async_wait_readable(connection.server, [&](std::error_code error) { first = error; });
  run_ready(context);
  if (ADAPTER_READABLE_WAIT_QUEUED) {
    EXPECT_TRUE(first.has_value()) << "a new socket's first wait did not end at once";
  }
  if (!first) {
    connection.server.cancel();
    run_ready(context);
  }
  ASSERT_TRUE(first.has_value());
  while (connection.read_some()) {
  }
}

TEST(ReadableWait, EndsWhenBytesComeAndNotBefore) {
  asio::io_context context(1);
  auto guard = asio::make_work_guard(context);
  Connection connection(context);
  drain(context, connection);

  std::optional<std::error_code> waited;
  async_wait_readable(connection.server, [&](std::error_code error) { waited = error; });
  run_ready(context);
  EXPECT_FALSE(waited.has_value()) << "the wait ended with nothing to read";
  connection.send("x");
  run_ready(context);
  ASSERT_TRUE(waited.has_value());
  EXPECT_FALSE(*waited);
  EXPECT_TRUE(connection.read_some());
}

// Bytes that come after the caller found nothing, whether the reactor has seen them before the
// wait begins or only after, end the wait: none is missed.
TEST(ReadableWait, BytesThatCameBeforeTheWaitEndItAtOnce) {
  for (const bool reactor_looked_first : {false, true}) {
    SCOPED_TRACE(reactor_looked_first ? "the reactor saw them first" : "the wait came first");
    asio::io_context context(1);
    auto guard = asio::make_work_guard(context);
    Connection connection(context);
    drain(context, connection);
    connection.send("x");
    if (reactor_looked_first) run_ready(context);  // nothing waits: the event finds no wait
    std::optional<std::error_code> waited;
    async_wait_readable(connection.server, [&](std::error_code error) { waited = error; });
    run_ready(context);
    ASSERT_TRUE(waited.has_value());
    EXPECT_FALSE(*waited);
    EXPECT_TRUE(connection.read_some());
  }
}

TEST(ReadableWait, EndsAbortedWhenTheSocketOrTheWaitIsCancelledOrTheSocketClosed) {
  enum class End { cancel_socket, close_socket, cancel_wait };
  for (const End end : {End::cancel_socket, End::close_socket, End::cancel_wait}) {
    SCOPED_TRACE(static_cast<int>(end));
    asio::io_context context(1);
    auto guard = asio::make_work_guard(context);
    Connection connection(context);
    drain(context, connection);
    std::optional<std::error_code> waited;
    asio::cancellation_signal signal;
    async_wait_readable(connection.server,
                        asio::bind_cancellation_slot(
                            signal.slot(), [&](std::error_code error) { waited = error; }));
    run_ready(context);
    ASSERT_FALSE(waited.has_value());
    if (end == End::close_socket) connection.server.close();
    if (end == End::cancel_socket) connection.server.cancel();
    if (end == End::cancel_wait) signal.emit(asio::cancellation_type::terminal);
    run_ready(context);
    ASSERT_TRUE(waited.has_value());
    EXPECT_EQ(*waited, asio::error::operation_aborted);
  }
}

// A loop destroyed with a wait queued frees it without calling its handler, as it does a
// connection's coroutine that waits: the handler here owns the connection, as a frame does.
TEST(ReadableWait, ALoopDestroyedWithAWaitQueuedFreesItUncalled) {
  bool called = false;
  std::weak_ptr<Connection> left;
  {
    asio::io_context context(1);
    auto guard = asio::make_work_guard(context);
    auto connection = std::make_shared<Connection>(context);
    drain(context, *connection);
    left = connection;
    tcp::socket& server = connection->server;
    async_wait_readable(
        server, [&called, owner = std::move(connection)](std::error_code) { called = true; });
    run_ready(context);
    ASSERT_FALSE(left.expired());
  }
  EXPECT_FALSE(called);
  EXPECT_TRUE(left.expired()) << "the wait's handler was never destroyed";
}

}  // namespace
}  // namespace adapter
