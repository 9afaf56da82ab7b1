#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_client.hpp"
#include "support/service_process.hpp"
#include "transport/readable_wait.hpp"

namespace adapter {
namespace {

using testing::HasSubstr;
using testing_support::LoopbackClient;
using testing_support::pick_free_port;
using testing_support::request_line;
using testing_support::ServiceOptions;
using testing_support::ServiceProcess;
using namespace std::chrono_literals;

// True when a listener could be bound to `address` right now.
bool can_bind(int family, const char* address, std::uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    ::inet_pton(AF_INET, address, &v4->sin_addr);
    length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &v6->sin6_addr);
    length = sizeof *v6;
  }
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
  ::close(fd);
  return bound;
}

// One request and its answer: the service is serving.
void expect_served(std::uint16_t port, std::string_view host = "127.0.0.1") {
  LoopbackClient client(port, host);
  ASSERT_TRUE(client.is_connected()) << host << " port " << port;
  ASSERT_TRUE(client.send(request_line("system.health", "null", "r-served") + "\n"));
  EXPECT_THAT(client.read_line().value_or("<no answer>"), HasSubstr(R"("request_id":"r-served")"));
}

// The same once the service has had time to see earlier clients go: until it has closed their
// connections, their descriptors still count, and a new connection past the cap is closed at
// once. Asks again on a new connection until a deadline.
void expect_served_again(std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string answer;
  do {
    LoopbackClient client(port);
    ASSERT_TRUE(client.is_connected()) << "port " << port;
    if (client.send(request_line("system.health", "null", "r-served") + "\n")) {
      answer = client.read_line().value_or("<no answer>");
    }
  } while (answer.find(R"("request_id":"r-served")") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_THAT(answer, HasSubstr(R"("request_id":"r-served")"));
}

TEST(ServiceStart, WritesTheConfiguredAddressInTheStartLine) {
  ServiceProcess picked(ADAPTER_BINARY);
  ASSERT_TRUE(picked.start()) << picked.stderr_text();
  EXPECT_EQ(picked.stdout_text(),
            "vexa_adapter listening on 127.0.0.1:" + std::to_string(picked.port()) + "\n");
  expect_served(picked.port());

  // Port 0 binds an ephemeral port, and the line still shows what was configured.
  ServiceProcess ephemeral(ADAPTER_BINARY, ServiceOptions{.address = "127.0.0.1:0"});
  ASSERT_TRUE(ephemeral.start()) << ephemeral.stderr_text();
  EXPECT_EQ(ephemeral.stdout_text(), "vexa_adapter listening on 127.0.0.1:0\n");
}

// One line on standard error, once listening, names the wait for readable sockets that the
// build chose, which no document of the protocol may carry.
TEST(ServiceStart, SaysWhichWaitForReadableSocketsItUses) {
  ServiceProcess service(ADAPTER_BINARY);
  ASSERT_TRUE(service.start()) << service.stderr_text();
  EXPECT_EQ(service.start_report(), k_readable_wait);
  EXPECT_EQ(service.start_report(), ADAPTER_READABLE_WAIT_QUEUED
                                        ? "readable waits: the reactor's queue (Asio 1.22.1)"
                                        : "readable waits: async_wait");
  EXPECT_EQ(service.stderr_text(), "");
}

TEST(ServiceStart, ResolvesAHostName) {
  const std::uint16_t port = pick_free_port();
  const std::string address = "localhost:" + std::to_string(port);
  ServiceProcess service(ADAPTER_BINARY, ServiceOptions{.address = address});
  ASSERT_TRUE(service.start()) << service.stderr_text();
  EXPECT_EQ(service.stdout_text(), "vexa_adapter listening on " + address + "\n");
  // The resolver's first address may be either loopback.
  LoopbackClient v4(port, "127.0.0.1");
  expect_served(port, v4.is_connected() ? "127.0.0.1" : "::1");
}

TEST(ServiceStart, ListensOnTheDefaultAddressWhenUnsetOrNotUtf8) {
  if (!can_bind(AF_INET, "127.0.0.1", 8787)) GTEST_SKIP() << "127.0.0.1:8787 is in use here";
  const ServiceOptions unset{.without_address = true};
  const ServiceOptions not_utf8{.environment = {{"VEXA_ADAPTER_ADDR", "127.0.0.1:\xFF"}}};
  for (const ServiceOptions& options : {unset, not_utf8}) {
    ServiceProcess service(ADAPTER_BINARY, options);
    ASSERT_TRUE(service.start()) << service.stderr_text();
    EXPECT_EQ(service.stdout_text(), "vexa_adapter listening on 127.0.0.1:8787\n");
    expect_served(8787);
  }
}

TEST(ServiceStart, UnusableAddressEndsWithStatusOneAndNoStartLine) {
  struct Case {
    std::string address;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "Error: invalid socket address\n"},
      {"127.0.0.1", "Error: invalid socket address\n"},
      {"127.0.0.1:99999", "Error: invalid port value\n"},
      {"127.0.0.1:", "Error: invalid port value\n"},
      {"127.0.0.1:+80", "Error: invalid port value\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("address \"" + c.address + "\"");
    ServiceProcess service(ADAPTER_BINARY, ServiceOptions{.address = c.address});
    EXPECT_FALSE(service.start());
    EXPECT_EQ(service.wait_for_exit(), 1);
    EXPECT_EQ(service.stderr_text(), c.error);
    EXPECT_EQ(service.stdout_text(), "");
  }
}

TEST(ServiceStart, PortInUseEndsASecondInstance) {
  ServiceProcess first(ADAPTER_BINARY);
  ASSERT_TRUE(first.start()) << first.stderr_text();
  ServiceProcess second(ADAPTER_BINARY,
                        ServiceOptions{.address = "127.0.0.1:" + std::to_string(first.port())});
  EXPECT_FALSE(second.start());
  EXPECT_EQ(second.wait_for_exit(), 1);
  EXPECT_EQ(second.stderr_text(), "Error: Address already in use (os error 98)\n");
  EXPECT_EQ(second.stdout_text(), "");
  expect_served(first.port());
}

TEST(ServiceStart, RestartsWhileOldConnectionsWaitInTimeWait) {
  const std::uint16_t port = pick_free_port();
  const ServiceOptions options{.address = "127.0.0.1:" + std::to_string(port)};
  {
    ServiceProcess old(ADAPTER_BINARY, options);
    ASSERT_TRUE(old.start()) << old.stderr_text();
    // The service closes a discovery connection first, so its end stays in TIME_WAIT.
    LoopbackClient client(port);
    ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\n\r\n"));
    ASSERT_THAT(client.read_to_end(), HasSubstr("200 OK"));
  }
  ServiceProcess restarted(ADAPTER_BINARY, options);
  ASSERT_TRUE(restarted.start()) << restarted.stderr_text();
  expect_served(port);
}

TEST(ServiceStart, ListensOnIpv6AndNamesIpv6PeersInBrackets) {
  const std::uint16_t port = pick_free_port();
  if (!can_bind(AF_INET6, "::1", port)) GTEST_SKIP() << "no usable ::1 here";
  ServiceProcess service(ADAPTER_BINARY,
                         ServiceOptions{.address = "[::1]:" + std::to_string(port)});
  ASSERT_TRUE(service.start()) << service.stderr_text();
  EXPECT_EQ(service.stdout_text(),
            "vexa_adapter listening on [::1]:" + std::to_string(port) + "\n");
  expect_served(port, "::1");
  LoopbackClient client(port, "::1");
  ASSERT_TRUE(client.send("\xFF\n"));
  EXPECT_EQ(client.read_to_end(), "");
  EXPECT_TRUE(
      service.wait_for_stderr("connection error from [::1]:" + std::to_string(client.local_port()) +
                              ": stream did not contain valid UTF-8\n"))
      << service.stderr_text();
}

using Clients = std::vector<std::unique_ptr<LoopbackClient>>;

// Waits until the service has closed at least `wanted` of `clients`, or the deadline passes,
// and says how many it closed. Which ones it closes depends on when the descriptors of earlier
// connections came back, which a loaded machine delays; that only so many can stay open does
// not.
std::size_t wait_until_closed(const Clients& clients, std::size_t wanted,
                              std::chrono::milliseconds deadline = 10s) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    std::size_t closed = 0;
    for (const auto& client : clients) closed += client->wait_for_close(0ms) ? 1 : 0;
    if (closed >= wanted || std::chrono::steady_clock::now() >= until) return closed;
    std::this_thread::sleep_for(5ms);
  }
}

TEST(ServiceAccept, ClosesConnectionsPastTheDescriptorCapAndKeepsServing) {
  // Two loops keep the service's own descriptors few, so that most of the 64 go to clients.
  constexpr std::size_t k_open_files = 64;
  constexpr std::size_t k_burst = 100;
  ServiceProcess service(ADAPTER_BINARY,
                         ServiceOptions{.environment = {{"VEXA_ADAPTER_LOOPS", "2"}},
                                        .open_files_limit = k_open_files});
  ASSERT_TRUE(service.start()) << service.stderr_text();
  // Sanitizer runtimes open descriptors for checks they make the first time: one exchange
  // before the shortage makes those checks there and not in the middle of it.
  expect_served(service.port());
  {
    // More connections than the service has descriptors for.
    Clients clients;
    for (std::size_t i = 0; i < k_burst; ++i) {
      clients.push_back(std::make_unique<LoopbackClient>(service.port()));
      ASSERT_TRUE(clients.back()->is_connected());
    }
    // Those past the cap are closed at once rather than left waiting.
    EXPECT_GE(wait_until_closed(clients, k_burst - k_open_files), k_burst - k_open_files);
    ASSERT_TRUE(service.wait_for_stderr(
        "too many connections: closing new ones (open-files limit 64, 16 kept for files)\n"))
        << service.stderr_text();
    // Connections accepted below the cap are still served.
    ASSERT_TRUE(clients.front()->send(request_line("system.health", "null", "r-early") + "\n"));
    EXPECT_THAT(clients.front()->read_line().value_or(""), HasSubstr(R"("request_id":"r-early")"));
  }
  // Once the connections close, descriptors come back and the service serves again.
  expect_served_again(service.port());
  // A second burst soon after is not reported again.
  {
    Clients clients;
    for (std::size_t i = 0; i < k_burst; ++i) {
      clients.push_back(std::make_unique<LoopbackClient>(service.port()));
    }
    EXPECT_GE(wait_until_closed(clients, k_burst - k_open_files), k_burst - k_open_files);
  }
  expect_served_again(service.port());
  EXPECT_EQ(service.stderr_text(),
            "too many connections: closing new ones (open-files limit 64, 16 kept for files)\n");
  EXPECT_EQ(service.wait_for_exit(0ms), std::nullopt);
}

TEST(ServiceAccept, AClientThatLeavesAtOnceEndsOnlyItsOwnConnection) {
  ServiceProcess service(ADAPTER_BINARY);
  ASSERT_TRUE(service.start()) << service.stderr_text();
  { LoopbackClient gone(service.port()); }
  {
    LoopbackClient reset(service.port());
    reset.reset();
  }
  expect_served(service.port());
  EXPECT_EQ(service.wait_for_exit(0ms), std::nullopt);
}

}  // namespace
}  // namespace adapter
