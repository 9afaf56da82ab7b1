#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dispatch/actions.hpp"
#include "support/loopback_client.hpp"
#include "support/scratch_dir.hpp"
#include "support/service_process.hpp"

namespace adapter::testing_support {
namespace {

namespace fs = std::filesystem;

// The guide's example exchanges: a fenced block `request` (one envelope line) or `http-request`
// (a request line and header lines) followed by its `answer` or `http-answer` block. Words after
// the info string are environment variables (NAME=VALUE) of the service that answered it.
struct Exchange {
  enum class Kind { envelope, http };
  Kind kind;
  std::vector<std::pair<std::string, std::string>> environment;
  std::vector<std::string> request;
  std::vector<std::string> answer;
  std::size_t line;  // of the request block in the guide, for messages
};

// An opening fence line taken apart: the info string and the variables after it.
struct Fence {
  std::string tag;
  std::vector<std::pair<std::string, std::string>> environment;
};

// Gives nothing for ordinary lines, for a bare closing fence and for blocks with another info
// string. "```request A=1 B" gives the tag request with A set to "1" and B set to "": a word
// without an equals sign becomes a name with an empty value.
std::optional<Fence> exchange_fence(const std::string& line) {
  if (!line.starts_with("```")) return std::nullopt;
  std::istringstream words(line.substr(3));
  Fence fence;
  words >> fence.tag;
  if (fence.tag != "request" && fence.tag != "answer" && fence.tag != "http-request" &&
      fence.tag != "http-answer") {
    return std::nullopt;
  }
  for (std::string word; words >> word;) {
    const std::size_t equals = word.find('=');
    fence.environment.emplace_back(word.substr(0, equals),
                                   equals == std::string::npos ? "" : word.substr(equals + 1));
  }
  return fence;
}

// Fails the calling test (and returns what it has) when a request has no answer after it.
std::vector<Exchange> read_exchanges(const std::string& guide_path) {
  std::ifstream guide(guide_path);
  // Not fatal: an unreadable guide yields no lines and so an empty result, which the first test
  // rejects.
  EXPECT_TRUE(guide) << "cannot read " << guide_path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(guide, line);) lines.push_back(line);

  std::vector<Exchange> exchanges;
  bool awaiting_answer = false;
  for (std::size_t at = 0; at < lines.size(); ++at) {
    std::optional<Fence> fence = exchange_fence(lines[at]);
    if (!fence) {
      // Any other fenced block is skipped whole, so that a fence inside it cannot mislead.
      if (lines[at].starts_with("```")) {
        // Stops on the closing fence, and the for loop's own step then moves past it. An unclosed
        // block runs to the end of the guide.
        while (++at < lines.size() && !lines[at].starts_with("```")) {
        }
      }
      continue;
    }
    std::vector<std::string> body;
    // Line numbers in messages count from 1 while at counts from 0. It has to be taken before the
    // next loop moves at to the closing fence.
    const std::size_t opened = at + 1;
    while (++at < lines.size() && !lines[at].starts_with("```")) body.push_back(lines[at]);
    const bool is_request = fence->tag.ends_with("request");
    const Exchange::Kind kind =
        fence->tag.starts_with("http") ? Exchange::Kind::http : Exchange::Kind::envelope;
    if (is_request) {
      EXPECT_FALSE(awaiting_answer) << "guide line " << opened << ": the request before has no answer";
      exchanges.push_back(Exchange{kind, std::move(fence->environment), std::move(body), {}, opened});
      awaiting_answer = true;
    } else {
      // awaiting_answer is tested first because back() on an empty list is undefined; it is true
      // only after a request was added. An envelope answer after an HTTP request does not match
      // either.
      const bool matches = awaiting_answer && exchanges.back().kind == kind;
      EXPECT_TRUE(matches) << "guide line " << opened << ": an answer without its request";
      if (!matches) continue;
      exchanges.back().answer = std::move(body);
      awaiting_answer = false;
    }
  }
  EXPECT_FALSE(awaiting_answer) << "the guide's last request has no answer";
  return exchanges;
}

// Warm-up durations are measured, so they are the one thing allowed to differ.
std::string without_durations(const std::string& text) {
  // Applied to both the expected and the actual text, so "duration_ms":12 and "duration_ms":340
  // both become "duration_ms":N. The field must still be there with a number. Being static, the
  // pattern is compiled once.
  static const std::regex duration(R"re("duration_ms":[0-9]+)re");
  return std::regex_replace(text, duration, R"("duration_ms":N)");
}

// The separator goes between lines, not after the last: two lines give one separator, no lines
// give an empty text.
std::string joined(const std::vector<std::string>& lines, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text.append(separator);
    text.append(lines[i]);
  }
  return text;
}

// One service per distinct environment, each with one connection that carries all its envelope
// requests in guide order, as a client would.
class GuideServices {
 public:
  explicit GuideServices(fs::path working_directory)
      : working_directory_(std::move(working_directory)) {}

  // Null when the service did not start (the failure is recorded).
  ServiceProcess* service(const Exchange& exchange) {
    // The first use of an environment creates an empty entry, which is filled below. The key is a
    // list, so the same variables in a different order count as a different environment and get
    // another service.
    Running& running = running_[exchange.environment];
    if (running.service == nullptr) {
      ServiceOptions options;
      options.working_directory = working_directory_;
      options.environment = exchange.environment;
      running.service = std::make_unique<ServiceProcess>(ADAPTER_BINARY, std::move(options));
      if (!running.service->start()) {
        ADD_FAILURE() << running.service->stderr_text();
        return nullptr;
      }
      // Has to follow the start, since the connection needs the port of a running service.
      running.client = std::make_unique<LoopbackClient>(running.service->port());
    }
    return running.service.get();
  }

  // Call service() for the same exchange first and go on only if it returned non-null; otherwise
  // there is no client to dereference.
  LoopbackClient& client(const Exchange& exchange) { return *running_[exchange.environment].client; }

 private:
  // The client is declared last, so it is destroyed, and its connection dropped, before the
  // service object.
  struct Running {
    std::unique_ptr<ServiceProcess> service;
    std::unique_ptr<LoopbackClient> client;
  };
  fs::path working_directory_;
  std::map<std::vector<std::pair<std::string, std::string>>, Running> running_;
};

// Transaction ids begin with a random word of the process that made them, so the guide's and a
// replay's differ in that word alone: the first answer that shows both pairs them, and from then
// on the replay's requests carry the service's word and its answers the guide's.
class TransactionWords {
 public:
  std::string request(std::string text) const { return swapped(std::move(text), guide_, service_); }
  std::string answer(std::string actual, const std::string& expected) {
    static const std::regex word("\"tx-([0-9a-f]{8})-");
    std::smatch in_actual;
    std::smatch in_expected;
    if (service_.empty() && std::regex_search(actual, in_actual, word) &&
        std::regex_search(expected, in_expected, word)) {
      service_ = in_actual[1];
      guide_ = in_expected[1];
    }
    return swapped(std::move(actual), service_, guide_);
  }

 private:
  static std::string swapped(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    const std::string old_word = "\"tx-" + from + "-";
    const std::string new_word = "\"tx-" + to + "-";
    for (std::size_t at = text.find(old_word); at != std::string::npos;
         at = text.find(old_word, at + new_word.size())) {
      text.replace(at, old_word.size(), new_word);
    }
    return text;
  }

  std::string guide_;
  std::string service_;
};

std::string answer_to(GuideServices& services, const Exchange& exchange,
                      const TransactionWords& words) {
  ServiceProcess* service = services.service(exchange);
  if (service == nullptr) return "(the service did not start)";
  if (exchange.kind == Exchange::Kind::http) {
    LoopbackClient http(service->port());
    http.send(joined(exchange.request, "\r\n") + "\r\n\r\n");
    return http.read_to_end();
  }
  LoopbackClient& client = services.client(exchange);
  client.send(words.request(exchange.request.front()) + "\n");
  return client.read_line().value_or("(no answer)");
}

const std::string k_guide = std::string(ADAPTER_DOCS) + "/protocol.md";

TEST(ProtocolGuide, ExamplesAreWhatTheServiceAnswers) {
  const std::vector<Exchange> exchanges = read_exchanges(k_guide);
  ASSERT_FALSE(exchanges.empty());
  ScratchDir examples;
  std::error_code copy_error;
  fs::copy(ADAPTER_EXAMPLES, examples.path(), fs::copy_options::recursive, copy_error);
  ASSERT_FALSE(copy_error) << copy_error.message();

  GuideServices services(examples.path());
  TransactionWords words;
  for (const Exchange& exchange : exchanges) {
    SCOPED_TRACE(testing::Message() << "protocol.md line " << exchange.line);
    if (exchange.kind == Exchange::Kind::envelope) {
      ASSERT_EQ(exchange.request.size(), 1u) << "an envelope request is one line";
      ASSERT_EQ(exchange.answer.size(), 1u) << "an envelope answer is one line";
    }
    const std::string expected = exchange.kind == Exchange::Kind::http
                                     ? joined(exchange.answer, "\r\n")
                                     : exchange.answer.front();
    EXPECT_EQ(without_durations(words.answer(answer_to(services, exchange, words), expected)),
              without_durations(expected));
  }
}

TEST(ProtocolGuide, ShowsEveryActionInAnExample) {
  std::string requests;
  for (const Exchange& exchange : read_exchanges(k_guide)) {
    if (exchange.kind == Exchange::Kind::envelope) requests += joined(exchange.request, "\n");
  }
  for (const Action& action : actions()) {
    SCOPED_TRACE(action.name);
    // A plain text search, so a guide example must write "action":"name" without a space after the
    // colon. The closing quote keeps an action from being satisfied by a longer name that begins
    // with it.
    EXPECT_NE(requests.find(R"("action":")" + std::string(action.name) + '"'), std::string::npos);
  }
}

}  // namespace
}  // namespace adapter::testing_support
