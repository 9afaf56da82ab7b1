#pragma once

// A wait until a connection's socket may be read, that costs no system call of its own.
//
// Asio's `async_wait` cannot know whether bytes came while nothing waited on the socket, so it
// re-arms the descriptor in the loop's epoll set (`epoll_ctl`) on every wait: one system call in
// three of an answered request, where a request needs only its `recv` and its `send`. The
// reactor does know: the descriptor is registered edge-triggered once, and each readiness event
// for it marks it for a speculative attempt, whether or not anything waited then. This wait goes
// into the reactor's queue of reads for the descriptor as a read that is finished whenever it is
// tried, and ends the socket's speculative attempts when it is: tried at once while the socket
// is marked (an event came since the last wait ended, or the socket is new), it ends at once and
// the caller reads; tried by the reactor when the next event comes, it ends then. No event is
// missed either way, and the common wait (the caller's read found nothing) is only queued.
//
// It relies on the queue of Asio 1.22.1's epoll reactor, so the build chooses it
// (ADAPTER_READABLE_WAIT in CMakeLists.txt): with any other version it is Asio's `async_wait`,
// and a build that asks for the queue where it cannot be fails to compile, never to run. The
// wait ends with operation_aborted when the socket is cancelled or closed, as `async_wait` does.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/version.hpp>
#include <string_view>
#include <system_error>
#include <utility>

#ifndef ADAPTER_READABLE_WAIT_QUEUED
#error "ADAPTER_READABLE_WAIT_QUEUED is set by the build (ADAPTER_READABLE_WAIT)"
#endif

#if ADAPTER_READABLE_WAIT_QUEUED
#if ASIO_VERSION != 102201
#error \
    "the queued readable wait is built on Asio 1.22.1's reactor: set ADAPTER_READABLE_WAIT=async_wait"
#endif
#if !defined(ASIO_HAS_EPOLL) || defined(ASIO_HAS_IO_URING_AS_DEFAULT)
#error "the queued readable wait needs Asio's epoll reactor: set ADAPTER_READABLE_WAIT=async_wait"
#endif
#include <asio/detail/bind_handler.hpp>
#include <asio/detail/epoll_reactor.hpp>
#include <asio/detail/handler_alloc_helpers.hpp>
#include <asio/detail/handler_cont_helpers.hpp>
#include <asio/detail/handler_work.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#endif

namespace adapter {

// Which wait the build chose, for the service to say at start.
inline constexpr std::string_view k_readable_wait =
    ADAPTER_READABLE_WAIT_QUEUED ? "readable waits: the reactor's queue (Asio 1.22.1)"
                                 : "readable waits: async_wait";

#if ADAPTER_READABLE_WAIT_QUEUED
namespace readable_wait_detail {

// The socket's record in the reactor, which tcp::socket keeps to itself.
struct SocketRecord : asio::ip::tcp::socket {
  static auto& of(asio::ip::tcp::socket& socket) {
    return (socket.*(&SocketRecord::impl_)).get_implementation();
  }
};

// Asio's own wait operation, but finished and "exhausted" whenever it is tried (see above).
template <class Handler, class IoExecutor>
class ReadableOp : public asio::detail::reactor_op {
 public:
  ASIO_DEFINE_HANDLER_PTR(ReadableOp);

  ReadableOp(Handler& handler, const IoExecutor& io_executor)
      : reactor_op(asio::error_code(), &ReadableOp::do_perform, &ReadableOp::do_complete),
        handler_(std::move(handler)),
        work_(handler_, io_executor) {}

  static status do_perform(reactor_op*) { return done_and_exhausted; }

  // `owner` is null when the loop is destroyed with the wait queued: the memory is freed and
  // the handler is not called.
  static void do_complete(void* owner, asio::detail::operation* base, const asio::error_code&,
                          std::size_t) {
    ReadableOp* op = static_cast<ReadableOp*>(base);
    ptr memory = {asio::detail::addressof(op->handler_), op, op};
    asio::detail::handler_work<Handler, IoExecutor> work(std::move(op->work_));
    // The handler is moved out before the memory goes: it may own that memory.
    asio::detail::binder1<Handler, asio::error_code> bound(op->handler_, op->ec_);
    memory.h = asio::detail::addressof(bound.handler_);
    memory.reset();
    if (owner) work.complete(bound, bound.handler_);
  }

 private:
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

// Cancels one wait when its handler's cancellation slot is signalled, as Asio's own waits do.
class ReadableCancellation {
 public:
  ReadableCancellation(asio::detail::epoll_reactor& reactor,
                       asio::detail::epoll_reactor::per_descriptor_data& record, int descriptor)
      : reactor_(reactor), record_(record), descriptor_(descriptor) {}

  void operator()(asio::cancellation_type_t type) {
    if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total))) {
      reactor_.cancel_ops_by_key(descriptor_, record_, asio::detail::epoll_reactor::read_op, this);
    }
  }

 private:
  asio::detail::epoll_reactor& reactor_;
  asio::detail::epoll_reactor::per_descriptor_data& record_;
  int descriptor_;
};

}  // namespace readable_wait_detail
#endif

// Completes with no error once `socket` may be read (or is at its end, or failed), or with
// operation_aborted when it is cancelled or closed, or its handler's cancellation slot is. It may
// also end with nothing to read: on a new socket, and after bytes came while nothing waited; the
// caller reads, finds nothing and waits again. The socket must be non-blocking.
template <class Token>
auto async_wait_readable(asio::ip::tcp::socket& socket, Token&& token) {
#if ADAPTER_READABLE_WAIT_QUEUED
  return asio::async_initiate<Token, void(std::error_code)>(
      [&socket](auto handler) {
        using Handler = decltype(handler);
        using Op = readable_wait_detail::ReadableOp<Handler, asio::ip::tcp::socket::executor_type>;
        auto& record = readable_wait_detail::SocketRecord::of(socket);
        auto& reactor = asio::use_service<asio::detail::epoll_reactor>(
            asio::query(socket.get_executor(), asio::execution::context));
        const bool is_continuation = asio_handler_cont_helpers::is_continuation(handler);
        typename Op::ptr memory = {asio::detail::addressof(handler), Op::ptr::allocate(handler),
                                   nullptr};
        auto slot = asio::get_associated_cancellation_slot(handler);
        memory.p = new (memory.v) Op(handler, socket.get_executor());
        if (slot.is_connected()) {
          memory.p->cancellation_key_ =
              &slot.template emplace<readable_wait_detail::ReadableCancellation>(
                  reactor, record.reactor_data_, record.socket_);
        }
        reactor.start_op(asio::detail::epoll_reactor::read_op, record.socket_, record.reactor_data_,
                         memory.p, is_continuation,
                         /*allow_speculative=*/true);
        memory.v = memory.p = nullptr;
      },
      token);
#else
  return socket.async_wait(asio::ip::tcp::socket::wait_read, std::forward<Token>(token));
#endif
}

}  // namespace adapter
