/*
 * Checks the stamp tables, the scan that fills them and the registry that compares them, partly
 * with tables built by hand and partly with real trees in scratch directories. The helpers set
 * file times exactly, turn a table into whole path texts and run one warm-up, returning the paths
 * it reported. A warm-up's report depends on what the registry stored before, so the order of
 * calls within a test matters: the same call gives a full list first and an empty one when
 * repeated. Expected lists are written in byte-wise order, because the order is part of what is
 * checked.
 */
#include "warmup/registry.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/process_status.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_settings.hpp"

namespace adapter {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::k_test_registry_bytes;
using testing_support::ScratchDir;
using testing_support::test_walk_root;
namespace fs = std::filesystem;

// Which file a stamp goes to when the path is a symbolic link. A dangling link can only be stamped
// as itself, since following it finds no file.
enum class Follow { link_itself, target };

// Sets the file's times to an exact moment. Nanoseconds count forward from `seconds` even when
// that is negative: -5 with 500'000'000 is 4.5 seconds before the epoch. The fatal assertion
// inside leaves this helper, not the test that called it.
void set_mtime(const std::string& path, std::int64_t seconds, long nanoseconds = 0,
               Follow follow = Follow::target) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value here.
  const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                             {static_cast<time_t>(seconds), nanoseconds}};
  const int flags = follow == Follow::link_itself ? AT_SYMLINK_NOFOLLOW : 0;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, flags), 0) << path;
}

void make_link(const std::string& target, const std::string& link) {
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

// The whole path texts of `table`, prefix included, so that tables with different prefixes can be
// compared with one expected list. It also checks the order: std::string compares bytes as
// unsigned, the same order the table promises.
std::vector<std::string> keys_of(const FileStampTable& table) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < table.size(); ++i) {
    keys.push_back(table.prefix() + std::string(table[i].relative_path));
  }
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  return keys;
}

// Runs one warm-up and returns the paths it reports. A failed warm-up also returns an empty list,
// which would satisfy IsEmpty, so ADD_FAILURE is what makes the test fail then.
std::vector<std::string> changed_by_warmup(WarmupSnapshot& registry, const std::string& root) {
  Result<WarmupOutcome> outcome = run_warmup(registry, test_walk_root(root));
  if (!outcome) {
    ADD_FAILURE() << outcome.error();
    return {};
  }
  EXPECT_EQ(outcome->reindexed_files, outcome->changed_files.size());
  return outcome->changed_files;
}

TEST(ScanJavaFiles, StampsAreTheEntrysOwnTimeInWholeSeconds) {
  ScratchDir dir;
  // One nanosecond short of the next second: the expected stamp stays at 1'700'000'000, so the
  // fraction is cut off, not rounded.
  set_mtime(dir.write("Whole.java", ""), 1'700'000'000, 999'999'999);
  // The target's time differs from the one its link gets below; a scan that followed the link
  // would show 1'000'000'000.
  set_mtime(dir.write("target.txt", ""), 1'000'000'000);
  make_link(dir.at("target.txt"), dir.at("Link.java"));
  set_mtime(dir.at("Link.java"), 1'200'000'000, 0, Follow::link_itself);
  make_link(dir.at("missing"), dir.at("Dangling.java"));
  set_mtime(dir.at("Dangling.java"), 1'300'000'000, 0, Follow::link_itself);
  // Negative whole seconds do not fit the unsigned stamp, so stamp_of takes the clock's time in
  // their place.
  set_mtime(dir.write("Old.java", ""), -5, 500'000'000);

  const auto now = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  FileStampTable table;
  // The clock is read on both sides of the scan, as the substituted stamp can only be bounded, not
  // predicted.
  const std::uint64_t before = now();
  ASSERT_TRUE(scan_java_files(test_walk_root(dir.path().string()), table));
  const std::uint64_t after = now();
  const std::string root = dir.path().string();
  EXPECT_EQ(table.stamp_of(root + "/Whole.java"), 1'700'000'000u);
  EXPECT_EQ(table.stamp_of(root + "/Link.java"), 1'200'000'000u);
  EXPECT_EQ(table.stamp_of(root + "/Dangling.java"), 1'300'000'000u);
  // Before the epoch: the time of the scan instead.
  EXPECT_GE(table.stamp_of(root + "/Old.java"), before);
  // An empty optional compares less than a number, so this check would pass for a file that was
  // not found; the lower bound before it rules that out.
  EXPECT_LE(table.stamp_of(root + "/Old.java"), after);
}

TEST(FileStampTable, HoldsAHundredThousandPathsInAboutTheirOwnBytes) {
  constexpr int k_files = 100'000;
  auto relative = [](int i) {
    return "src/main/java/com/example/module" + std::to_string(i / 1000) + "/pkg" +
           std::to_string(i / 100 % 10) + "/Class" + std::to_string(i) + ".java";
  };
  FileStampTable::Builder builder("/srv/project/");
  std::size_t path_bytes = 0;
  for (int n = 0; n < k_files; ++n) {
    // 7919 shares no factor with 100'000, so the products modulo k_files visit each index exactly
    // once, in scattered order: 0, 7919, 15838 and so on. A repeated index would make the size
    // check below fail.
    const int i = static_cast<int>((n * 7919L) % k_files);  // listing order is no order
    path_bytes += relative(i).size();
    // The stamp carries the file's index, which lets a lookup prove that sorting kept each stamp
    // with its path.
    builder.add(relative(i), 1'700'000'000u + static_cast<std::uint64_t>(i));
  }
  const FileStampTable table = std::move(builder).finish();
  ASSERT_EQ(table.size(), static_cast<std::size_t>(k_files));
  // An index entry takes 16 bytes and the shortest path here has 50, so the index fits well within
  // the second half of this bound, while a second copy of the paths beside it would not.
  EXPECT_LE(table.memory_bytes(), 2 * path_bytes);
  EXPECT_EQ(table.stamp_of("/srv/project/" + relative(4242)), 1'700'004'242u);
  // Lookups take the whole text; a relative path does not start with the prefix and finds nothing.
  EXPECT_EQ(table.stamp_of(relative(4242)), std::nullopt);
  // Strictly ascending means sorted and free of duplicates, which the binary search in stamp_of
  // relies on.
  for (std::size_t i = 1; i < table.size(); ++i) {
    ASSERT_LT(table[i - 1].relative_path, table[i].relative_path);
  }
}

TEST(FileStampTable, KeepsTheLastStampOfAPathAndComparesWholeTexts) {
  FileStampTable::Builder builder("r/");
  builder.add("b.java", 1);
  builder.add("a.java", 2);
  builder.add("b.java", 3);  // two names that read alike once made text
  const FileStampTable built = std::move(builder).finish();
  EXPECT_THAT(keys_of(built), ElementsAre("r/a.java", "r/b.java"));
  EXPECT_EQ(built.stamp_of("r/b.java"), 3u);

  FileStampTable whole;  // the empty prefix: relative paths are whole texts
  whole.insert_or_assign("r/b.java", 3);
  whole.insert_or_assign("r/a.java", 2);
  // One table splits the text as "" and "r/a.java", the other as "r/" and "a.java"; equality looks
  // at the joined text and the stamp.
  EXPECT_EQ(whole, built);
  whole.insert_or_assign("r/a.java", 9);
  EXPECT_FALSE(whole == built);
}

TEST(ScanJavaFiles, AddsToATableThatHoldsAnotherScan) {
  ScratchDir dir;
  dir.write("one/A.java", "");
  dir.write("two/sub/B.java", "");
  FileStampTable table;
  ASSERT_TRUE(scan_java_files(test_walk_root(dir.at("one")), table));
  // The second scan finds the table filled, so both parts are rebased on the prefix they share,
  // the scratch directory with its separator. The relative paths become "one/A.java" and
  // "two/sub/B.java".
  ASSERT_TRUE(scan_java_files(test_walk_root(dir.at("two/sub")), table));
  EXPECT_THAT(keys_of(table), ElementsAre(dir.at("one/A.java"), dir.at("two/sub/B.java")));

  // Stored against a table of whole texts, the same files are no change.
  WarmupSnapshot snapshot(k_test_registry_bytes);
  FileStampTable whole;
  for (const std::string& path : keys_of(table))
    whole.insert_or_assign(path, *table.stamp_of(path));
  ASSERT_TRUE(snapshot.update("r", whole));
  Result<WarmupOutcome> again = snapshot.update("r", table);
  ASSERT_TRUE(again) << again.error();
  EXPECT_THAT(again->changed_files, IsEmpty());
}

TEST(WarmupSnapshot, ListsAddedRestampedAndRemovedPathsSorted) {
  WarmupSnapshot snapshot(k_test_registry_bytes);
  FileStampTable first;
  first.insert_or_assign("r/b.java", 2);
  first.insert_or_assign("r/c.java", 3);
  first.insert_or_assign("r/a.java", 1);
  // The bytes of this name are above 0x7f. Compared as signed chars they would sort before the
  // ASCII names; as unsigned bytes they come last.
  first.insert_or_assign("r/\xc3\xa9.java", 1);
  Result<WarmupOutcome> initial = snapshot.update("r", first);
  ASSERT_TRUE(initial) << initial.error();
  EXPECT_THAT(initial->changed_files,
              ElementsAre("r/a.java", "r/b.java", "r/c.java", "r/\xc3\xa9.java"));
  EXPECT_EQ(initial->reindexed_files, 4u);

  FileStampTable second;
  second.insert_or_assign("r/a.java", 1);    // unchanged
  second.insert_or_assign("r/b.java", 1);    // an older stamp counts as a change
  second.insert_or_assign("r/c.java", 4);    // a newer one too
  second.insert_or_assign("r/a/d.java", 9);  // added; sorts after "r/a.java"
  Result<WarmupOutcome> next = snapshot.update("r", second);
  ASSERT_TRUE(next) << next.error();
  // '.' is 0x2e and '/' is 0x2f, which puts "r/a.java" before "r/a/d.java". The last path is
  // listed because it is absent from the second table: a removal is reported like an addition or a
  // new stamp.
  EXPECT_THAT(next->changed_files,
              ElementsAre("r/a/d.java", "r/b.java", "r/c.java", "r/\xc3\xa9.java"));
  EXPECT_EQ(next->reindexed_files, 4u);

  // Another key is another entry, however alike the texts.
  Result<WarmupOutcome> other = snapshot.update("r/", FileStampTable{});
  ASSERT_TRUE(other);
  EXPECT_THAT(other->changed_files, IsEmpty());
  EXPECT_EQ(snapshot.table_of("r"), second);
}

TEST(WarmupSnapshot, AnExceptionInTheCriticalSectionPoisonsEveryLaterUpdate) {
  WarmupSnapshot snapshot(k_test_registry_bytes);
  FileStampTable first;
  first.insert_or_assign("r/A.java", 1);
  ASSERT_TRUE(snapshot.update("r", first));
  EXPECT_FALSE(snapshot.is_poisoned());

  FileStampTable second;
  second.insert_or_assign("r/B.java", 2);
  // The probe throws after the comparison and before the replacement, so unwinding sets the
  // poisoned flag while the first table is still the stored one.
  EXPECT_THROW(
      (void)snapshot.update("r", second, [] { throw std::runtime_error("fault under the lock"); }),
      std::runtime_error);
  EXPECT_TRUE(snapshot.is_poisoned());
  EXPECT_EQ(snapshot.table_of("r"), first);

  // The flag belongs to the whole snapshot, so a key that was never stored is refused too.
  for (const char* key : {"r", "other"}) {
    Result<WarmupOutcome> refused = snapshot.update(key, second);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "warmup snapshot lock poisoned");
  }
  // Reading does not consult the flag: the last stored table stays available after poisoning.
  EXPECT_EQ(snapshot.table_of("r"), first);
  EXPECT_EQ(snapshot.table_of("other"), std::nullopt);
}

// A table of `files` paths with the prefix "r/".
FileStampTable table_of_files(int files) {
  // Files are added in numeric order, which is not byte-wise order ("File10" sorts before
  // "File2"); finish sorts them.
  FileStampTable::Builder builder("r/");
  for (int i = 0; i < files; ++i) builder.add("src/File" + std::to_string(i) + ".java", 1);
  return std::move(builder).finish();
}

TEST(WarmupSnapshot, ForgetsTheLeastRecentlyUsedRootsPastItsMemoryBound) {
  const FileStampTable table = table_of_files(200);
  // Room for three such tables with their keys, not for four.
  const std::size_t bound = 3 * table.memory_bytes() + 2 * 1024;
  // Besides its table, each root counts its key's capacity and 128 bytes, which the 2 KiB margin
  // covers for three short keys. The index of 200 files alone takes 3200 bytes, so a fourth table
  // exceeds the bound.
  WarmupSnapshot snapshot(bound);
  // Returns how many paths were reported: 200 for a root the snapshot does not hold, 0 for one
  // whose equal table is still stored.
  const auto warm = [&](const std::string& key) {
    Result<WarmupOutcome> outcome = snapshot.update(key, table);
    EXPECT_TRUE(outcome) << outcome.error();
    return outcome ? outcome->changed_files.size() : 0;
  };
  for (const char* key : {"one", "two", "three"}) EXPECT_EQ(warm(key), 200u);
  EXPECT_EQ(snapshot.size(), 3u);
  EXPECT_EQ(warm("one"), 0u);  // used again: now the most recent
  // The recency order is now two, three, one, so making room for "four" drops "two".
  EXPECT_EQ(warm("four"), 200u);
  EXPECT_EQ(snapshot.size(), 3u);
  EXPECT_LE(snapshot.memory_bytes(), bound);
  // table_of leaves the recency order alone, so these lookups do not influence which root goes
  // next.
  EXPECT_EQ(snapshot.table_of("two"), std::nullopt);
  EXPECT_EQ(snapshot.table_of("one"), table);
  // A forgotten root is reported as on its first warm-up.
  EXPECT_EQ(warm("two"), 200u);
  // Storing "two" again pushed out the front of three, one, four.
  EXPECT_EQ(snapshot.table_of("three"), std::nullopt);

  // A table larger than the whole bound is not kept at all.
  WarmupSnapshot tiny(table.memory_bytes() / 2);
  // The update itself succeeds and returns its outcome; eviction then removes the entry it has
  // just stored.
  EXPECT_TRUE(tiny.update("big", table));
  EXPECT_EQ(tiny.size(), 0u);
  Result<WarmupOutcome> again = tiny.update("big", table);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->changed_files.size(), 200u);
  EXPECT_EQ(tiny.memory_bytes(), 0u);
}

TEST(RunWarmup, ReportsEachChangeOnceAcrossWarmups) {
  WarmupSnapshot registry(k_test_registry_bytes);
  ScratchDir dir;
  const std::string root = dir.at("project");
  set_mtime(dir.write("project/src/B.java", ""), 1'600'000'000);
  set_mtime(dir.write("project/src/a/A.java", ""), 1'600'000'000);
  set_mtime(dir.write("project/Main.java", ""), 1'600'000'000);
  dir.write("project/notes.txt", "");

  // Upper-case letters sort before lower-case ones byte-wise, hence "Main.java" before "src" and
  // "B.java" before "a/A.java". The text file is not listed.
  EXPECT_THAT(changed_by_warmup(registry, root),
              ElementsAre(root + "/Main.java", root + "/src/B.java", root + "/src/a/A.java"));
  EXPECT_THAT(changed_by_warmup(registry, root), IsEmpty());

  set_mtime(root + "/src/B.java", 1'600'000'000, 900'000'000);  // same second: not seen
  EXPECT_THAT(changed_by_warmup(registry, root), IsEmpty());
  set_mtime(root + "/src/B.java", 1'600'000'001);
  EXPECT_THAT(changed_by_warmup(registry, root), ElementsAre(root + "/src/B.java"));

  fs::rename(root + "/Main.java", root + "/App.java");
  fs::remove(root + "/src/a/A.java");
  dir.write("project/src/New.java", "");
  // A rename shows up as two paths, the new name as added and the old one as removed, since paths
  // are all that tables are matched by.
  EXPECT_THAT(changed_by_warmup(registry, root), ElementsAre(root + "/App.java", root + "/Main.java",
                                                   root + "/src/New.java", root + "/src/a/A.java"));

  // With a trailing separator the root is a key of its own.
  EXPECT_THAT(changed_by_warmup(registry, root + "/"),
              ElementsAre(root + "/App.java", root + "/src/B.java", root + "/src/New.java"));
}

TEST(RunWarmup, AMissingRootIsAnEmptyTree) {
  WarmupSnapshot registry(k_test_registry_bytes);
  ScratchDir dir;
  const std::string root = dir.at("gone");
  // This stores an empty table for the root, so the files written next are reported as added.
  EXPECT_THAT(changed_by_warmup(registry, root), IsEmpty());
  dir.write("gone/A.java", "");
  dir.write("gone/b/B.java", "");
  EXPECT_THAT(changed_by_warmup(registry, root), ElementsAre(root + "/A.java", root + "/b/B.java"));
  fs::remove_all(root);
  // With the directory gone the scan yields an empty table, and each stored path is reported as
  // removed, once.
  EXPECT_THAT(changed_by_warmup(registry, root), ElementsAre(root + "/A.java", root + "/b/B.java"));
  EXPECT_THAT(changed_by_warmup(registry, root), IsEmpty());
}

// The explicit length 3 below keeps the NUL and the two characters after it; without it the
// literal would end at the NUL and the text would be the project's own path.
TEST(RunWarmup, ATextWithANulByteNamesNoDirectory) {
  WarmupSnapshot registry(k_test_registry_bytes);
  ScratchDir dir;
  dir.write("project/A.java", "");
  // Cut at the NUL, the text would name the project; whole, it names nothing.
  EXPECT_THAT(changed_by_warmup(registry, dir.at("project") + std::string("\0/x", 3)), IsEmpty());
}

TEST(RunWarmup, AFailedScanLeavesTheRootsEntryAsItWas) {
  WarmupSnapshot registry(k_test_registry_bytes);
  ScratchDir dir;
  const std::string root = dir.at("project");
  dir.write("project/A.java", "");
  std::string deep = "project";
  for (int level = 0; level < 12; ++level) deep += "/d";
  dir.write(deep + "/Deep.java", "");
  ASSERT_THAT(changed_by_warmup(registry, root), testing::SizeIs(2));

  // Written before the failing scan, so a registry that took over a partial table would no longer
  // report it afterwards.
  dir.write("project/B.java", "");
  {
    // Enough to list the root, not the directory below it.
    const testing_support::ScopedDescriptorLimit limit(3);
    Result<WarmupOutcome> failed = run_warmup(registry, test_walk_root(root));
    ASSERT_FALSE(failed);
    // The error names the first directory below the root, which shows that the root itself had
    // been listed when descriptors ran out.
    EXPECT_EQ(failed.error(),
              "read_dir failed for " + root + "/d: Too many open files (os error 24)");
  }
  // Compared with the last completed warm-up, not with the part scanned before the failure.
  EXPECT_THAT(changed_by_warmup(registry, root), ElementsAre(root + "/B.java"));

  // A regular file does exist, so it is not treated as a missing root with an empty tree; the
  // walk's failure to list it is returned.
  const std::string file = dir.write("plain.java", "");
  Result<WarmupOutcome> not_a_directory = run_warmup(registry, test_walk_root(file));
  ASSERT_FALSE(not_a_directory);
  EXPECT_EQ(not_a_directory.error(),
            "read_dir failed for " + file + ": Not a directory (os error 20)");
}

// What the walk keeps of the tree and the table it fills are the warm-up's file list: counted
// against the budget while the scan runs, and refused when they could never fit in it.
TEST(RunWarmup, ItsFileListCountsAgainstTheBudget) {
  WarmupSnapshot registry(k_test_registry_bytes);
  ScratchDir dir;
  const std::string root = dir.at("project");
  // Each relative path is at least 69 bytes long, so the 500 of them need more than 34'000 bytes:
  // far above the 4 KiB left free below and above the 16 KiB of the small budget.
  for (int i = 0; i < 500; ++i) {
    dir.write("project/p" + std::to_string(i % 10) + "/" + std::string(60, 'n') +
                  std::to_string(i) + ".java",
              "");
  }
  MemoryBudget budget(std::size_t{1} << 20);
  WalkRoot walk_root = test_walk_root(root);
  walk_root.budget = &budget;
  const std::size_t others = budget.limit() - (std::size_t{4} << 10);
  budget.take(others);  // held by other requests: no room for the list
  // Starts as a failure, so the check after the join passes only if the thread stored a success.
  Result<WarmupOutcome> outcome = fail("not run");
  // The scan needs a thread of its own because it blocks until this one gives memory back.
  std::thread scan([&] { outcome = run_warmup(registry, walk_root); });
  while (budget.waiting() == 0) std::this_thread::yield();  // the scan waits for room
  budget.give_back(others);
  scan.join();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->reindexed_files, 500u);
  EXPECT_EQ(budget.in_use(), 0u);  // all given back once the table is the registry's

  MemoryBudget small(std::size_t{16} << 10);
  walk_root.budget = &small;
  dir.write("project/New.java", "");
  // Nothing else holds this budget, so waiting could not help: the list exceeds the limit itself
  // and the scan fails at once.
  Result<WarmupOutcome> refused = run_warmup(registry, walk_root);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "out of memory: the file list needs more than the whole memory budget");
  EXPECT_EQ(small.in_use(), 0u);
  // The refused scan did not reach the registry, so the new file is still unreported.
  EXPECT_THAT(changed_by_warmup(registry, root), ElementsAre(root + "/New.java"));
}

// Every caller of a round scans after the touch, so the first to take the lock reports the file
// and all the others compare against its table.
TEST(RunWarmup, ConcurrentWarmupsOfOneRootReportAChangeExactlyOnce) {
  WarmupSnapshot registry(k_test_registry_bytes);
  ScratchDir dir;
  const std::string root = dir.at("project");
  for (int i = 0; i < 20; ++i) dir.write("project/p" + std::to_string(i) + "/F.java", "");
  const std::string touched = dir.write("project/Touched.java", "");
  ASSERT_THAT(changed_by_warmup(registry, root), testing::SizeIs(21));

  constexpr int k_rounds = 8;
  constexpr int k_callers = 6;
  for (int round = 1; round <= k_rounds; ++round) {
    SCOPED_TRACE(round);
    // Each round has a stamp of its own, set before the threads start, so there is exactly one
    // change to find.
    set_mtime(touched, 1'500'000'000 + round);
    // Sized in advance: each thread assigns its own element and the vector never reallocates, so
    // no lock is needed.
    std::vector<Result<WarmupOutcome>> outcomes(k_callers, fail("not run"));
    std::vector<std::thread> callers;
    for (int caller = 0; caller < k_callers; ++caller) {
      callers.emplace_back(
          [&, caller] { outcomes[caller] = run_warmup(registry, test_walk_root(root)); });
    }
    for (std::thread& caller : callers) caller.join();
    int reporting = 0;
    for (const Result<WarmupOutcome>& outcome : outcomes) {
      ASSERT_TRUE(outcome) << outcome.error();
      if (outcome->changed_files.empty()) continue;
      EXPECT_THAT(outcome->changed_files, ElementsAre(touched));
      ++reporting;
    }
    // Comparison and replacement happen under one lock. Were it released in between, two callers
    // could both compare with the old stamp and both report the file.
    EXPECT_EQ(reporting, 1);
  }
}

}  // namespace
}  // namespace adapter
