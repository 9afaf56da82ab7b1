#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/envelope_fixtures.hpp"
#include "support/loopback_client.hpp"
#include "support/process_status.hpp"
#include "support/scratch_dir.hpp"
#include "support/service_process.hpp"

namespace adapter::testing_support {
namespace {

using testing::HasSubstr;
namespace fs = std::filesystem;

// The service is built like this test, and a sanitizer's allocator holds freed memory back: its
// resident size says nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool k_resident_size_tells = false;
#else
constexpr bool k_resident_size_tells = true;
#endif

// Repositories built to make the service walk, remember or read without end, against the real
// binary: each ends in a bounded answer and leaves memory where it was.
class HostileTrees : public testing::Test {
 protected:
  void start(ServiceOptions options = {}) {
    service_.emplace(ADAPTER_BINARY, std::move(options));
    ASSERT_TRUE(service_->start()) << service_->stderr_text();
    client_.emplace(service_->port());
  }

  std::string ask(std::string_view action, const std::string& payload) {
    client_->send(request_line(action, payload) + "\n");
    return client_->read_line(60s).value_or("<no answer>");
  }

  std::uint64_t rss_kib() const { return status_kib(service_->pid(), "VmRSS"); }

  ScratchDir dir_;
  std::optional<ServiceProcess> service_;
  std::optional<LoopbackClient> client_;
};

// A cloned repository can carry links: a chain of directories each holding two links to the
// next makes a walk that follows them see the last one 2^depth times.
TEST_F(HostileTrees, ALinkGraphEndsTheWarmupWithItsBound) {
  constexpr int k_depth = 24;
  for (int level = 0; level <= k_depth; ++level) {
    fs::create_directories(dir_.path() / "graph" / ("d" + std::to_string(level)));
  }
  for (int level = 0; level < k_depth; ++level) {
    const fs::path here = dir_.path() / "graph" / ("d" + std::to_string(level));
    const std::string next = "../d" + std::to_string(level + 1);
    fs::create_directory_symlink(next, here / "a");
    fs::create_directory_symlink(next, here / "b");
  }
  dir_.write("graph/d" + std::to_string(k_depth) + "/End.java", "class End {}");
  start();
  const std::string root = R"({"path":")" + dir_.at("graph/d0") + R"("})";
  EXPECT_EQ(ask("system.warmup", root),
            error_line(R"json({"code":"COMMON_INTERNAL","message":"system.warmup failed: walk )json"
                       R"json(stopped: directories reached again through links passed 1000000 )json"
                       R"json(entries (VEXA_ADAPTER_WALK_ENTRIES)","retryable":true,)json"
                       R"json("node":"Adapter","details":{}})json"));
  // The map descends no link: the same root is one directory to it.
  EXPECT_THAT(ask("repo.map", root), HasSubstr(R"("status":"ok","data":{"files":[])"));

  start(ServiceOptions{.environment = {{"VEXA_ADAPTER_WALK_ENTRIES", "64"}}});
  EXPECT_THAT(ask("system.warmup", root),
              HasSubstr("directories reached again through links passed 64 entries"));
}

// Each spelling of a root is an entry of its own, here a thousand links to one repository;
// the registry keeps as many of them as fit its bound.
TEST_F(HostileTrees, AThousandSpellingsOfARootStayWithinTheRegistryBound) {
  constexpr int k_files = 500;
  constexpr int k_spellings = 1000;
  const std::string long_name(60, 'n');
  for (int i = 0; i < k_files; ++i) {
    dir_.write("repo/pkg" + std::to_string(i % 20) + "/" + long_name + std::to_string(i) + ".java",
               "");
  }
  for (int i = 0; i < k_spellings; ++i) {
    fs::create_directory_symlink("repo", dir_.path() / ("spelling" + std::to_string(i)));
  }
  start(ServiceOptions{.environment = {{"VEXA_ADAPTER_REGISTRY_BYTES", "1048576"}}});
  const auto warm = [&](int spelling) {
    return ask("system.warmup",
               R"({"path":")" + dir_.at("spelling" + std::to_string(spelling)) + R"("})");
  };
  std::uint64_t rss_after_first_hundred = 0;
  for (int i = 0; i < k_spellings; ++i) {
    ASSERT_THAT(warm(i), HasSubstr(R"("reindexed_files":500,)")) << "spelling " << i;
    if (i == 99) rss_after_first_hundred = rss_kib();
  }
  // The most recent spellings are remembered; the first was forgotten long ago and is a first
  // warm-up again.
  EXPECT_THAT(warm(k_spellings - 1), HasSubstr(R"("reindexed_files":0,)"));
  EXPECT_THAT(warm(0), HasSubstr(R"("reindexed_files":500,)"));
  // Without the bound, 900 more tables of about 40 KiB each.
  if (k_resident_size_tells) {
    EXPECT_LT(rss_kib(), rss_after_first_hundred + 12 * 1024);
  }
}

// One file of more than a gibibyte fails the map, as the patcher refuses it, without being read;
// a large one that is read leaves no memory behind once the map is answered.
TEST_F(HostileTrees, LargeFilesCostNothingOnceTheMapIsAnswered) {
  dir_.write("repo/A.java", "class A {}\n");
  const std::string huge = dir_.write("huge/Huge.java", "class Huge {}\n");
  ASSERT_EQ(::truncate(huge.c_str(), (off_t{1} << 30) + 1), 0) << std::strerror(errno);
  const std::string large = dir_.write("repo/Large.java", "class Large {}\n");
  ASSERT_EQ(::truncate(large.c_str(), off_t{256} << 20), 0) << std::strerror(errno);
  start();
  const std::uint64_t idle = rss_kib();
  EXPECT_EQ(ask("repo.map", R"({"path":")" + dir_.at("huge") + R"("})"),
            error_line(R"json({"code":"COMMON_INTERNAL","message":"repo.map failed: File too )json"
                       R"json(large (os error 27)","retryable":true,"node":"Adapter",)json"
                       R"json("details":{}})json"));
  for (int i = 0; i < 4; ++i) {
    EXPECT_THAT(ask("repo.map", R"({"path":")" + dir_.at("repo") + R"("})"),
                HasSubstr(R"("name":"Large")"));
  }
  if (k_resident_size_tells) {
    EXPECT_LT(rss_kib(), idle + 32 * 1024) << "KiB resident after four maps of a 256 MiB file";
  }
}

}  // namespace
}  // namespace adapter::testing_support
