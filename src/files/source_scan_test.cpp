#include "files/source_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/memory_budget.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_pool.hpp"
#include "support/test_settings.hpp"

namespace adapter {
namespace {

using testing_support::ScratchDir;
using testing_support::test_walk_root;
using testing_support::test_worker_pool;

// Each file's path and text length as its part, or why it was skipped.
class RecordingScan final : public SourceFileScan {
 public:
  ScannedPart scan(const ScannedFile& file) const override {
    if (!file.failure.empty()) {
      return ScannedPart{{}, std::string(file.relative) + ": " + std::string(file.failure)};
    }
    return ScannedPart{std::string(file.relative) + "=" + std::to_string(file.text.size()) + ";",
                       {}};
  }
};

// The parts in the order taken; full after `room` bytes.
class RecordingSink final : public SourceScanSink {
 public:
  bool take(ScannedPart&& part) override {
    taken_ += part.part.size();
    parts.push_back(part.part.empty() ? "skipped " + part.skipped : part.part);
    return taken_ < room;
  }
  void next_installment() { taken_ = 0; }

  std::size_t room = SIZE_MAX;
  std::vector<std::string> parts;

 private:
  std::size_t taken_ = 0;
};

TEST(SourceScan, HandsOverEveryFileOnceInWalkOrderWhateverTheInstallments) {
  ScratchDir dir;
  for (int i = 0; i < 300; ++i) {
    dir.write("d" + std::to_string(i % 13) + "/F" + std::to_string(i) + ".java",
              std::string(static_cast<std::size_t>(i), 'x'));
  }
  dir.write("d3/Bad.java", "class Bad \xff {}");
  dir.write("d5/notes.txt", "not a source");
  RecordingSink whole;
  Result<SourceScan> all =
      SourceScan::start(test_walk_root(dir.path().string()), test_worker_pool(),
                        std::make_shared<const RecordingScan>());
  ASSERT_TRUE(all) << all.error();
  all->run(SIZE_MAX, whole);
  EXPECT_TRUE(all->is_done());
  ASSERT_EQ(whole.parts.size(), 301u);
  EXPECT_EQ(std::count(whole.parts.begin(), whole.parts.end(),
                       "skipped d3/Bad.java: stream did not contain valid UTF-8"),
            1);
  for (const std::size_t room : {std::size_t{1}, std::size_t{100}, std::size_t{4096}}) {
    SCOPED_TRACE(room);
    RecordingSink sink;
    sink.room = room;
    Result<SourceScan> scan =
        SourceScan::start(test_walk_root(dir.path().string()), test_worker_pool(),
                          std::make_shared<const RecordingScan>());
    ASSERT_TRUE(scan) << scan.error();
    int installments = 0;
    while (!scan->is_done()) {
      sink.next_installment();
      const std::size_t before = sink.parts.size();
      scan->run(room, sink);
      ++installments;
      ASSERT_GT(sink.parts.size(), before) << "an installment handed nothing over";
    }
    EXPECT_EQ(sink.parts, whole.parts);
    // One part a byte's room: each file's its own installment, but the skipped one, which takes
    // no room.
    if (room == 1) {
      EXPECT_EQ(installments, 300);
    }
  }
}

// A batch sized by small parts meets files with large ones: it stops scanning once its parts
// pass the room, instead of holding every large part of the batch at once.
TEST(SourceScan, ABatchHoldsAboutItsRoomHoweverLargeTheLaterParts) {
  ScratchDir dir;
  for (int i = 0; i < 40; ++i) dir.write("a/S" + std::to_string(i) + ".java", "s");
  for (int i = 0; i < 400; ++i) dir.write("b/L" + std::to_string(i) + ".java", "large");
  class CountingScan final : public SourceFileScan {
   public:
    ScannedPart scan(const ScannedFile& file) const override {
      ++scans;
      return ScannedPart{std::string(file.text == "large" ? 100'000 : 10, 'x'), {}};
    }
    mutable std::atomic<int> scans{0};
  };
  const auto counting = std::make_shared<const CountingScan>();
  class CountingSink final : public SourceScanSink {
   public:
    bool take(ScannedPart&& part) override {
      taken += part.part.size();
      ++files;
      return taken < room;
    }
    std::size_t room = 0;
    std::size_t taken = 0;
    int files = 0;
  } sink;
  sink.room = 200'000;
  Result<SourceScan> scan =
      SourceScan::start(test_walk_root(dir.path().string()), test_worker_pool(), counting);
  ASSERT_TRUE(scan) << scan.error();
  int installments = 0;
  while (!scan->is_done()) {
    sink.taken = 0;
    const int before = counting->scans.load();
    scan->run(sink.room, sink);
    ++installments;
    // The room, and what the threads had begun when it was passed: not the 400 files a batch
    // sized by the small parts would claim.
    EXPECT_LE(counting->scans.load() - before,
              40 + 2 * static_cast<int>(test_worker_pool().size() + 1));
  }
  EXPECT_EQ(sink.files, 440);
  EXPECT_GT(installments, 100);
}

// Between installments the next one is scanned ahead, its room set aside from the root's budget
// while it waits, and handed over in walk order as if it had been scanned on demand; with no
// room in the budget now, nothing is set aside and the scan goes on as it is asked.
TEST(SourceScan, ScansTheNextInstallmentAheadOnlyWithinTheBudget) {
  ScratchDir dir;
  for (int i = 0; i < 200; ++i) {
    dir.write("d" + std::to_string(i % 9) + "/F" + std::to_string(i) + ".java",
              std::string(static_cast<std::size_t>(1000 + i), 'x'));
  }
  dir.write("d4/Bad.java", "class Bad \xff {}");
  // Each file's text is its part, so that parts are large enough to need rooms of their own.
  class TextScan final : public SourceFileScan {
   public:
    ScannedPart scan(const ScannedFile& file) const override {
      if (!file.failure.empty()) return ScannedPart{{}, std::string(file.failure)};
      return ScannedPart{std::string(file.relative) + "=" + std::string(file.text), {}};
    }
  };
  const auto texts = std::make_shared<const TextScan>();
  RecordingSink whole;
  Result<SourceScan> all = SourceScan::start(test_walk_root(dir.path().string()),
                                             test_worker_pool(), texts, ScanAhead::none);
  ASSERT_TRUE(all) << all.error();
  all->run(SIZE_MAX, whole);
  ASSERT_EQ(whole.parts.size(), 201u);

  MemoryBudget budget(std::size_t{64} << 20);
  WalkRoot root = test_walk_root(dir.path().string());
  root.budget = &budget;
  constexpr std::size_t k_room = std::size_t{100} << 10;  // larger than a small grant
  for (const bool tight : {false, true}) {
    SCOPED_TRACE(tight ? "no room in the budget" : "room in the budget");
    Result<SourceScan> scan = SourceScan::start(root, test_worker_pool(), texts);
    ASSERT_TRUE(scan) << scan.error();
    const std::size_t listed = budget.in_use();
    BudgetHold rest(budget);
    if (tight) {
      ASSERT_TRUE(rest.try_grow(budget.limit() - budget.reserve() - listed));
    }
    RecordingSink sink;
    sink.room = k_room;
    scan->run(k_room, sink);
    ASSERT_FALSE(scan->is_done());
    if (tight) {
      // What the batch scanned past the installment's end is held, but no room ahead.
      EXPECT_LT(budget.in_use(), listed + rest.size() + k_room) << "set aside with no room for it";
      rest.release();
    } else {
      EXPECT_GE(budget.in_use(), listed + k_room) << "the next installment is not set aside";
    }
    while (!scan->is_done()) {
      sink.next_installment();
      scan->run(k_room, sink);
    }
    EXPECT_EQ(sink.parts, whole.parts);
    EXPECT_EQ(budget.in_use(), listed) << "held ahead once every part was handed over";
  }
  // Dropped with work ahead under way, a scan gives everything back at once, on the thread that
  // drops it: workers that end later may outlive the budget's owner.
  {
    Result<SourceScan> dropped = SourceScan::start(root, test_worker_pool(), texts);
    ASSERT_TRUE(dropped) << dropped.error();
    RecordingSink sink;
    sink.room = k_room;
    dropped->run(k_room, sink);
    ASSERT_FALSE(dropped->is_done());
  }
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace adapter
