// CTest shows nothing of a skipped test's output but the word "Skipped". It does list, in the
// label summary at the end of every run, the labels that a test adds by printing them, so each
// skip adds one that names the test and why it was skipped: a machine without a free default
// port or a usable ::1 says so on the console, not only in the test log.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace adapter::testing_support {
namespace {

class SkipLabels : public ::testing::EmptyTestEventListener {
 public:
  // Only noted here: gtest holds its own lock while it reports a part result.
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (result.skipped()) reason_ = result.message();
  }

  void OnTestEnd(const ::testing::TestInfo& test) override {
    if (!test.result()->Skipped()) return;
    std::string label = std::string("skipped ") + test.test_suite_name() + "." + test.name() +
                        ": " + (reason_.empty() ? std::string("no reason given") : reason_);
    reason_.clear();
    // A label is one line, and CTest would take a semicolon for a list separator.
    for (char& c : label) {
      if (c == '\n' || c == '\r' || c == ';') c = ' ';
    }
    std::printf("\n<CTestLabel>%s</CTestLabel>\n", label.c_str());
    std::fflush(stdout);
  }

 private:
  std::string reason_;
};

const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SkipLabels);
  return true;
}();

}  // namespace
}  // namespace adapter::testing_support
