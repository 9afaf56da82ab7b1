#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/envelope_fixtures.hpp"
#include "support/loopback_client.hpp"
#include "support/scratch_dir.hpp"
#include "support/service_process.hpp"

namespace adapter::testing_support {
namespace {

namespace fs = std::filesystem;

// Requests of each action per kind of swap, spread over a few connections; fewer where a
// sanitizer slows the service down tenfold. bench/soak.sh runs the same race for minutes.
constexpr int k_connections = 4;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int k_requests_per_connection = 150;
#else
constexpr int k_requests_per_connection = 500;
#endif

// Every file outside the allowed root carries this word in its name or content: an answer that
// holds it has read outside. So does a lookup that finds the one method declared outside.
constexpr std::string_view k_marker = "Leaked";
constexpr std::string_view k_outside_method = "leakedMethod(";

bool has_read_outside(const std::string& answer) {
  return answer.find(k_marker) != std::string::npos ||
         answer.find(k_outside_method) != std::string::npos;
}

// What lies outside, name by name.
std::map<std::string, std::string> contents_of(const fs::path& directory) {
  std::map<std::string, std::string> contents;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory)) {
    const std::string relative = fs::relative(entry.path(), directory).string();
    if (!entry.is_regular_file()) {
      contents[relative] = "<directory>";
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    contents[relative] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return contents;
}

std::string payload_with_root(const std::string& root) {
  return R"({"path":")" + root + R"(","symbol":"leakedMethod"})";
}

std::string patch_payload(std::string_view action, const std::string& target) {
  if (action == "code.edit") {
    return R"({"edits":[{"file":")" + target + R"(","search":"Victim","replace":"Victim"}]})";
  }
  return R"({"target":")" + target +
         R"(","search_replace_blocks":[{"search":"Victim","replace":"Victim"}]})";
}

bool is_edit(std::string_view action) { return action == "patch.apply" || action == "code.edit"; }

enum class Swapped {
  named,    // the directory the action names: the root of a walk, the patch target's directory
  mid_walk  // a directory below the named root, while the walk or the patch is on its way
};

struct RaceCase {
  std::string_view action;
  Swapped swapped;
  // "NamedRepoMap" for a named swap under repo.map.
  friend std::string name_of(const RaceCase& c) {
    std::string name = c.swapped == Swapped::named ? "Named" : "MidWalk";
    bool word_start = true;
    for (const char letter : c.action) {
      if (letter == '.') {
        word_start = true;
        continue;
      }
      name.push_back(word_start ? static_cast<char>(letter - 'a' + 'A') : letter);
      word_start = false;
    }
    return name;
  }
  friend void PrintTo(const RaceCase& c, std::ostream* out) { *out << name_of(c); }
};

// A directory inside the allowed root is swapped, atomically and over and over, with a link to
// a directory outside, while the real service serves every action that reads or writes files
// through it. No answer may hold anything from outside, and nothing outside may change.
class ConfinementRace : public testing::TestWithParam<RaceCase> {
 protected:
  void SetUp() override {
    inside_.write("d/Victim.java", "class Victim {\n  void inside() {\n}\n");
    inside_.write("d/sub/Deep.java", "class Victim {}\n");
    for (int i = 0; i < 8; ++i) {
      inside_.write("d/p" + std::to_string(i) + "/q/F" + std::to_string(i) + ".java",
                    "class F" + std::to_string(i) + " {}\n");
    }
    outside_.write("LeakedName.java", "class LeakedClass {\n  void leakedMethod() {\n}\n");
    outside_.write("Victim.java", "class Victim { Leaked }\n");
    outside_.write("sub/Deep.java", "class Victim { Leaked }\n");
    before_ = contents_of(outside_.path());
    ASSERT_TRUE(service_.start()) << service_.stderr_text();
    // The gate opens once; the lookups that follow are all behind it.
    EXPECT_THAT(ask(service_.port(), "system.warmup", payload_with_root(inside_.path().string())),
                testing::HasSubstr(R"("status":"ok")"));
  }

  static std::string ask(std::uint16_t port, std::string_view action, const std::string& payload) {
    LoopbackClient client(port);
    client.send(request_line(action, payload) + "\n");
    return client.read_line(30s).value_or("<no answer>");
  }

  // Swaps `inside_/d` with a link to outside (the link written `link_text`) until `requests` is
  // done; every answer is checked for anything outside. Returns how many swaps were made.
  long race(const std::string& link_text, std::string_view action, const std::string& payload) {
    const fs::path directory = inside_.path() / "d";
    const fs::path link = inside_.path() / "swap";
    fs::remove(link);
    fs::create_directory_symlink(link_text, link);
    std::atomic<bool> done{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
      while (!done.load()) {
        if (::renameat2(AT_FDCWD, directory.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) ==
            0) {
          swaps.fetch_add(1);
        }
        // Giving way now and then lets the service's threads run on a busy machine; the swaps
        // still come thousands of times faster than the requests.
        std::this_thread::yield();
      }
    });
    std::vector<std::string> leaks(k_connections);
    std::vector<int> answered(k_connections, 0);
    {
      std::vector<std::jthread> clients;
      for (int c = 0; c < k_connections; ++c) {
        clients.emplace_back([&, c] {
          LoopbackClient client(service_.port());
          const std::string line = request_line(action, payload) + "\n";
          for (int i = 0; i < k_requests_per_connection; ++i) {
            if (!client.send(line)) break;
            const std::optional<std::string> answer = client.read_line(30s);
            if (!answer) break;
            ++answered[c];
            if (has_read_outside(*answer) && leaks[c].empty()) leaks[c] = *answer;
          }
        });
      }
    }
    done.store(true);
    swapper.join();
    // Back as it was, whichever way the last swap left it.
    if (fs::is_symlink(directory)) {
      ::renameat2(AT_FDCWD, directory.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    }
    for (int c = 0; c < k_connections; ++c) {
      EXPECT_EQ(answered[c], k_requests_per_connection) << "connection " << c;
      EXPECT_EQ(leaks[c], "") << "connection " << c;
    }
    EXPECT_EQ(contents_of(outside_.path()), before_);
    return swaps.load();
  }

  ScratchDir inside_;
  ScratchDir outside_;
  std::map<std::string, std::string> before_;
  ServiceProcess service_{
      ADAPTER_BINARY,
      ServiceOptions{.environment = {{"VEXA_ADAPTER_ROOTS", inside_.path().string()}}}};
};

// A walk's root or the patch target's directory is swapped with an absolute link; or a directory
// below a walk's root, or on the way to the patch target, with a relative link that climbs out.
TEST_P(ConfinementRace, NothingOutsideIsReadOrWritten) {
  const RaceCase race_case = GetParam();
  const bool named = race_case.swapped == Swapped::named;
  const std::string root = named ? inside_.at("d") : inside_.path().string();
  const std::string link =
      named ? outside_.path().string() : fs::relative(outside_.path(), inside_.path()).string();
  const std::string payload = !is_edit(race_case.action) ? payload_with_root(root)
                              : named
                                  ? patch_payload(race_case.action, inside_.at("d/Victim.java"))
                                  : patch_payload(race_case.action, inside_.at("d/sub/Deep.java"));
  EXPECT_GT(race(link, race_case.action, payload), 0);
  EXPECT_EQ(inside_.read("d/sub/Deep.java"), "class Victim {}\n");
}

INSTANTIATE_TEST_SUITE_P(
    Actions, ConfinementRace,
    testing::Values(RaceCase{"patch.apply", Swapped::named}, RaceCase{"code.edit", Swapped::named},
                    RaceCase{"code.edit", Swapped::mid_walk}, RaceCase{"repo.map", Swapped::named},
                    RaceCase{"symbol.lookup.static", Swapped::named},
                    RaceCase{"system.warmup", Swapped::named},
                    RaceCase{"patch.apply", Swapped::mid_walk},
                    RaceCase{"repo.map", Swapped::mid_walk},
                    RaceCase{"symbol.lookup.static", Swapped::mid_walk},
                    RaceCase{"system.warmup", Swapped::mid_walk}),
    [](const testing::TestParamInfo<RaceCase>& param) { return name_of(param.param); });

}  // namespace
}  // namespace adapter::testing_support
