#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

namespace adapter::testing_support {

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); 0 when it cannot be read.
inline std::uint64_t status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1));
    }
  }
  return 0;
}

// Minor page faults of `pid` so far: pages it touched for the first time since they were mapped
// (the tenth field of /proc/PID/stat, after the command's parenthesis); 0 when unreadable.
inline std::uint64_t minor_faults(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t after_command = text.rfind(')');
  if (after_command == std::string::npos) return 0;
  std::istringstream fields(text.substr(after_command + 1));
  std::string field;
  // state, ppid, pgrp, session, tty_nr, tpgid, flags, then minflt.
  for (int i = 0; i < 7; ++i) fields >> field;
  return fields >> field ? std::stoull(field) : 0;
}

// Nanoseconds each thread of `pid` has run so far, by thread id (the first field of
// /proc/PID/task/TID/schedstat); threads that cannot be read are left out.
inline std::map<pid_t, std::uint64_t> thread_run_times(pid_t pid) {
  std::map<pid_t, std::uint64_t> times;
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    std::uint64_t ran = 0;
    if (schedstat >> ran) times[static_cast<pid_t>(std::stol(task.path().filename()))] = ran;
  }
  return times;
}

// Raises this process's soft open-files limit to its hard one, for tests that hold many
// connections; the soft limit that results.
inline std::uint64_t raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

// Lowers the limit of open descriptors so that exactly `spare` more can be opened, and puts it
// back. Descriptors above the limit stay usable; new ones take the lowest free numbers below it.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    std::set<int> listed;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      listed.insert(std::stoi(entry.path().filename().string()));
    }
    // The listing's own descriptor is among those listed, and closed by now.
    std::set<int> in_use;
    for (const int fd : listed) {
      if (::fcntl(fd, F_GETFD) != -1) in_use.insert(fd);
    }
    int limit = 0;
    for (int free = 0; free < spare; ++limit) {
      if (!in_use.contains(limit)) ++free;
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(limit);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~ScopedDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

}  // namespace adapter::testing_support
