// Loopback figures for a running vexa_adapter: RSS per idle connection, and system.health
// round trips. Build and run through scripts/transport_figures.sh.
//
//   transport_probe idle PORT PID COUNT          opens COUNT idle connections, prints VmRSS
//   transport_probe load PORT CONNECTIONS COUNT  COUNT round trips on each connection at once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Reads the status text that Linux keeps for the process. Gives -1 when the file cannot be opened,
// since getline then fails at once, or when it has no VmRSS line.
long rss_kib(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Cutting the six characters of the label leaves blanks, the number and a unit. stol skips the
    // blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Ends the whole process when the connection cannot be made, so callers use the descriptor without
// a check. They own it and close it.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  // Without this, Nagle's algorithm may hold back a small request and the wait would count as
  // latency.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// One request and its answer line; false when the connection failed.
bool round_trip(int fd, const std::string& request, std::string& pending) {
  // A short send counts as a failed connection. MSG_NOSIGNAL turns a write to a closed peer into
  // an error instead of a SIGPIPE that would kill the probe.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return false;
  }
  char buffer[65536];
  for (;;) {
    // Looks in what earlier reads left before receiving more. Bytes after the newline stay in
    // `pending` for the next call on this connection.
    const std::size_t end = pending.find('\n');
    if (end != std::string::npos) {
      pending.erase(0, end + 1);
      return true;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

int idle(int port, const std::string& pid, int count) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // One descriptor is needed per connection, so the soft limit is raised to the hard one before
  // any are opened.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  const long before = rss_kib(pid);
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) fds.push_back(connect_to(port));
  // Until the service has taken every connection in; bounded.
  long during = 0;
  for (int tries = 0; tries < 50; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Keeps the highest of 50 samples, taken over about five seconds.
    during = std::max(during, rss_kib(pid));
  }
  // Growth is spread over the connections: from 10240 to 12288 KiB with 1000 of them is 2048 *
  // 1024 / 1000, printed as 2097 bytes.
  std::printf("idle connections: %d\nVmRSS before: %ld KiB\nVmRSS with them: %ld KiB\n"
              "per connection: %.0f bytes\n",
              count, before, during, (during - before) * 1024.0 / count);
  for (const int fd : fds) ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  std::printf("VmRSS after they closed: %ld KiB\n", rss_kib(pid));
  return 0;
}

int load(int port, int connections, int count) {
  const std::string request =
      R"({"version":"v0","request_id":"r-1","trace_id":"t-1","source":"probe","target":"repo",)"
      R"("action":"system.health","payload":null})"
      "\n";
  // Sized before any thread starts, so the inner vectors stay in place. A thread writes just the
  // one at its own index, which is why no lock is needed.
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < connections; ++c) {
    // `c` is captured by value because the loop goes on changing it; what is captured by reference
    // outlives the threads, which are joined below.
    threads.emplace_back([&, c] {
      const int fd = connect_to(port);
      std::string pending;
      auto& mine = latencies[static_cast<std::size_t>(c)];
      mine.reserve(static_cast<std::size_t>(count));
      for (int i = 0; i < count; ++i) {
        const auto sent = Clock::now();
        // Exits the process, not just this thread, so a broken run prints no figures.
        if (!round_trip(fd, request, pending)) std::exit(1);
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
      }
      ::close(fd);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  // Percentiles are positions in the sorted list: of 200 samples, p50 is index 100 and p99 is
  // index 198. The rate also counts the time spent connecting.
  std::printf("connections %d, requests %zu: %.0f requests/s, p50 %.1f us, p99 %.1f us\n",
              connections, all.size(), static_cast<double>(all.size()) / seconds,
              all[all.size() / 2], all[all.size() * 99 / 100]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "idle") {
    return idle(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
  }
  if (argc == 5 && std::string(argv[1]) == "load") {
    return load(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  }
  std::fprintf(stderr, "usage: %s idle PORT PID COUNT | load PORT CONNECTIONS COUNT\n", argv[0]);
  return 2;
}
