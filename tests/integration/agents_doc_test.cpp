#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "client/mcp_tools.hpp"
#include "support/mcp_process.hpp"
#include "support/service_process.hpp"

namespace adapter::testing_support {
namespace {

namespace fs = std::filesystem;

// The guide's exchanges: a fenced block `mcp-request` (one JSON-RPC line), and for a request
// with an id the `mcp-answer` block after it.
struct Exchange {
  std::string request;
  std::optional<std::string> answer;
  std::size_t line;  // of the request block in the guide, for messages
};

const std::string k_guide = std::string(ADAPTER_DOCS) + "/agents.md";
// Where the guide's examples live: a fresh directory of this name with six random characters,
// so that every path, and so every page cut, is as long as in the guide.
constexpr std::string_view k_shown_root = "/tmp/guide-XXXXXX";

std::vector<Exchange> read_exchanges() {
  std::ifstream guide(k_guide);
  EXPECT_TRUE(guide) << "cannot read " << k_guide;
  std::vector<std::string> lines;
  for (std::string line; std::getline(guide, line);) lines.push_back(line);
  std::vector<Exchange> exchanges;
  for (std::size_t at = 0; at < lines.size(); ++at) {
    // Blocks with other tags are read through to their closing fence too, so their lines are never
    // taken for messages.
    if (!lines[at].starts_with("```")) continue;
    const std::string tag = lines[at].substr(3);
    std::vector<std::string> body;
    // The index counts from 0, so one more is the guide's line number of the opening fence. The
    // loop below stops on the closing fence and the outer loop steps past it; otherwise that fence
    // would open a new block.
    const std::size_t opened = at + 1;
    while (++at < lines.size() && !lines[at].starts_with("```")) body.push_back(lines[at]);
    if (tag != "mcp-request" && tag != "mcp-answer") continue;
    EXPECT_EQ(body.size(), 1u) << "guide line " << opened << ": a message is one line";
    if (body.empty()) continue;
    if (tag == "mcp-request") {
      exchanges.push_back({body.front(), std::nullopt, opened});
    } else if (exchanges.empty() || exchanges.back().answer) {
      ADD_FAILURE() << "guide line " << opened << ": an answer without its request";
    } else {
      exchanges.back().answer = body.front();
    }
  }
  return exchanges;
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, or the loop would not end.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Transaction ids begin with a word that each run of the service picks: the guide's word is
// learned from the first answer that holds one, and swapped for the live one both ways.
class TransactionWords {
 public:
  void learn(const std::string& guide_answer, const std::string& live_answer) {
    static const std::regex word("tx-([0-9a-f]{8})-");
    std::smatch in_guide, in_live;
    if (guide_.empty() && std::regex_search(guide_answer, in_guide, word) &&
        std::regex_search(live_answer, in_live, word)) {
      guide_ = "tx-" + in_guide[1].str() + "-";
      live_ = "tx-" + in_live[1].str() + "-";
    }
  }
  std::string to_live(const std::string& text) const {
    return guide_.empty() ? text : replaced(text, guide_, live_);
  }
  std::string to_guide(const std::string& text) const {
    return guide_.empty() ? text : replaced(text, live_, guide_);
  }

 private:
  std::string guide_;
  std::string live_;
};

// Measured durations, and cursors, which hold a check of the real path, may differ.
std::string without_volatile(const std::string& text) {
  static const std::regex duration(R"re("duration_ms":[0-9]+)re");
  static const std::regex cursor(R"re(c2\.[0-9a-f]{8}[A-Za-z0-9_-]*)re");
  return std::regex_replace(std::regex_replace(text, duration, R"("duration_ms":N)"), cursor,
                            "c2.CURSOR");
}

// Owns a temporary copy of the examples for one test. An empty root() means that the directory
// could not be made or filled.
class ExampleCopy {
 public:
  ExampleCopy() {
    // mkdtemp writes the random characters over the X's in place, so it needs a writable copy of
    // the constant.
    std::string pattern(k_shown_root);
    if (::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
    std::error_code error;
    if (!root_.empty())
      fs::copy(ADAPTER_EXAMPLES, root_ + "/examples", fs::copy_options::recursive, error);
    if (error) root_.clear();
  }
  ~ExampleCopy() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

TEST(AgentsGuide, ExamplesAreWhatTheBridgeAnswers) {
  const std::vector<Exchange> exchanges = read_exchanges();
  ASSERT_FALSE(exchanges.empty());
  const ExampleCopy copy;
  ASSERT_FALSE(copy.root().empty()) << "cannot make " << k_shown_root;
  ServiceProcess service(ADAPTER_BINARY);
  ASSERT_TRUE(service.start()) << service.stderr_text();
  const std::string address = "127.0.0.1:" + std::to_string(service.port());
  McpProcess bridge(VEXA_CALL_BINARY, address);
  TransactionWords transactions;
  for (const Exchange& exchange : exchanges) {
    SCOPED_TRACE(testing::Message() << "agents.md line " << exchange.line);
    ASSERT_TRUE(
        bridge.send(transactions.to_live(replaced(exchange.request, k_shown_root, copy.root()))));
    if (!exchange.answer) continue;
    const std::optional<std::string> answer = bridge.take_line(30s);
    ASSERT_TRUE(answer) << bridge.stderr_text();
    transactions.learn(*exchange.answer, *answer);
    const std::string shown = transactions.to_guide(
        replaced(replaced(*answer, copy.root(), k_shown_root), address, "127.0.0.1:8787"));
    EXPECT_EQ(without_volatile(shown), without_volatile(*exchange.answer));
  }
  EXPECT_EQ(bridge.close_and_wait(), 0);
}

TEST(AgentsGuide, ShowsEveryToolInAnExample) {
  std::string requests;
  // Answers are left out, so a tool that is merely listed in a reply does not count as shown.
  for (const Exchange& exchange : read_exchanges()) requests += exchange.request;
  for (const McpTool& tool : mcp_tools()) {
    SCOPED_TRACE(tool.name);
    // The closing quote is part of the search, so a longer name that begins with this one does not
    // match.
    EXPECT_NE(requests.find(R"("name":")" + std::string(tool.name) + '"'), std::string::npos);
  }
}

}  // namespace
}  // namespace adapter::testing_support
