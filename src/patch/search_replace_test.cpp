/*
 * Runs apply_search_replace on real files in scratch directories and judges it by what is left on
 * disk. A typical test writes a target, patches it, then compares the outcome, the bytes of target
 * and backup, and the names in the directory, where a stray temporary file would show. Two tests
 * pass a probe, which lets them change the target between the stages of a patch. Others run
 * threads through the shared lock table, kill a child process, or mount small file systems and
 * skip where that is refused.
 */
#include "patch/search_replace.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/case_table.hpp"
#include "support/scratch_dir.hpp"

namespace adapter {
namespace {

// The patches of these tests share one lock table, as the service's patches do.
PatchLocks g_locks;

using testing_support::ScratchDir;
namespace fs = std::filesystem;

// Names in a directory, so that a test sees any temporary file left behind.
std::set<std::string> entries_of(const fs::path& directory) {
  // Names go into a sorted set, so comparisons do not depend on directory order. The error-code
  // overloads make a directory that cannot be read give an empty set, which fails the comparison
  // instead of throwing.
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

// symlink_status looks at the name itself. Following the link would describe the file behind it,
// and the answer would be false for a link to a regular file.
bool is_symlink(const std::string& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

// The most memory this process has held at once, in MiB. Every test runs in a process of its
// own under CTest, so growth seen here is this test's.
long peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB. It is a high-water mark that does not fall when memory is freed,
  // so callers read it before and after a patch and compare the difference.
  return usage.ru_maxrss / 1024;
}

// On failure file_size returns the largest uintmax_t, which equals no size expected here, so a
// missing file fails the comparison.
std::uintmax_t size_of(const std::string& path) {
  std::error_code ec;
  return fs::file_size(path, ec);
}

TEST(ApplySearchReplace, ReplacesNonOverlappingOccurrencesLeftToRight) {
  struct Case {
    std::string_view content, search, replace, patched;
    std::uint64_t count;
  };
  // In the first row hits at 0 and 2 give "bb". In the second the hit at 0 moves the search to 2,
  // where the one "a" left is shorter than the search, so it is kept and the result is "aa". The
  // last row gives its lengths, because a view made from a plain literal would stop at the first
  // NUL.
  const Case cases[] = {
      {"aaaa", "aa", "b", "bb", 2},
      {"aaa", "aa", "a", "aa", 1},                  // a replacement is not searched again
      {"foo", "foo", "foofoo", "foofoo", 1},        // nor is a replacement holding the search
      {"x foo y foo", "foo", "", "x  y ", 2},       // an empty replacement deletes
      {"a.c abc", ".", "$1\\n", "a$1\\nc abc", 1},  // nothing in either text is a pattern
      {"\xEF\xBB\xBFint x;", "x", "y", "\xEF\xBB\xBFint y;", 1},  // a byte-order mark stays
      {"a\r\nb\r\n", "b", "c", "a\r\nc\r\n", 1},                  // line ends stay as they are
      {"int x = 1;", "1", "2", "int x = 2;", 1},                  // no final line break is added
      {"caf\xC3\xA9 caf\xC3\xA9", "\xC3\xA9", "e", "cafe cafe", 2},
      {std::string_view("a\0b\0c", 5), std::string_view("\0", 1), "-", "a-b-c", 2},
  };
  // The rows share one directory, so from the second row on the patch also has to replace the
  // backup left by the row before.
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "content=" << c.content << " search=" << c.search);
    const std::string target = dir.write("Main.java", c.content);
    Result<PatchOutcome> outcome = apply_search_replace(g_locks, target, c.search, c.replace);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->replacements, c.count);
    EXPECT_EQ(outcome->target_file, target);
    EXPECT_EQ(outcome->backup_file, target + ".tessmend.bak");
    EXPECT_EQ(dir.read("Main.java"), c.patched);
    EXPECT_EQ(dir.read("Main.java.tessmend.bak"), c.content);
  }
}

// search_replace.txt: search TAB replace TAB content (the rest of the line); .expected: OK TAB
// count TAB patched content, or ERR TAB the failure text. The fuzz target is seeded from it.
TEST(ApplySearchReplace, MatchesTheCaseTable) {
  using testing_support::read_table_lines;
  // The three files are matched by line index, so their lengths are compared before any row is
  // used.
  const std::vector<std::string> rows = read_table_lines("search_replace.txt");
  const std::vector<std::string> expected = read_table_lines("search_replace.expected");
  const std::vector<std::string> labels = read_table_lines("search_replace.labels");
  ASSERT_FALSE(rows.empty());
  ASSERT_EQ(rows.size(), expected.size());
  ASSERT_EQ(rows.size(), labels.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(labels[i]);
    // One check of tab2 covers both tabs: with no tab at all tab1 is npos, tab1 + 1 wraps to 0,
    // and the second find fails as well. Only the first two tabs split the row, so the content may
    // hold tabs of its own.
    const std::size_t tab1 = rows[i].find('\t');
    const std::size_t tab2 = rows[i].find('\t', tab1 + 1);
    ASSERT_NE(tab2, std::string::npos);
    const std::string search = rows[i].substr(0, tab1);
    const std::string replace = rows[i].substr(tab1 + 1, tab2 - tab1 - 1);
    const std::string content = rows[i].substr(tab2 + 1);
    // A new directory for each row, so that the listing can prove that a failed row or a miss left
    // no backup.
    ScratchDir dir;
    const std::string target = dir.write("Main.java", content);
    Result<PatchOutcome> outcome = apply_search_replace(g_locks, target, search, replace);
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    if (expected[i].rfind("ERR\t", 0) == 0) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), expected[i].substr(4));
      EXPECT_EQ(dir.read("Main.java"), content);
      EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"Main.java"});
      continue;
    }
    // The search starts just past "OK" and its tab. For "OK", tab, "12", tab, "text", count_end is
    // 5, the count is the 2 characters from 3, and the patched content starts at 6.
    const std::size_t count_end = expected[i].find('\t', 3);
    ASSERT_EQ(expected[i].rfind("OK\t", 0), 0u);
    ASSERT_NE(count_end, std::string::npos);
    const std::uint64_t count = std::stoull(expected[i].substr(3, count_end - 3));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->replacements, count);
    EXPECT_EQ(dir.read("Main.java"), expected[i].substr(count_end + 1));
    // A miss is a success with count 0. patch_once returns it before the backup's directory is
    // even opened, so the backup name stays empty.
    if (count == 0) {
      EXPECT_EQ(outcome->backup_file, "");
      EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"Main.java"});
    } else {
      EXPECT_EQ(outcome->backup_file, target + ".tessmend.bak");
      EXPECT_EQ(dir.read("Main.java.tessmend.bak"), content);
    }
  }
}

TEST(ApplySearchReplace, MissWritesNothing) {
  struct Case {
    std::string_view content, search;
  };
  // The last two rows never reach a byte comparison: find_next gives up as soon as less content
  // remains than the search is long.
  const Case cases[] = {
      {"foo\r\nbar", "foo\nbar"},  // byte for byte: CR LF is not LF
      {"class Foo {}", "foo"},     // case-sensitive
      {"aa", "aaa"},
      {"", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "content=" << c.content << " search=" << c.search);
    ScratchDir dir;
    const std::string target = dir.write("Main.java", c.content);
    Result<PatchOutcome> outcome = apply_search_replace(g_locks, target, c.search, "z");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->replacements, 0u);
    EXPECT_EQ(outcome->target_file, target);
    EXPECT_EQ(outcome->backup_file, "");
    EXPECT_EQ(dir.read("Main.java"), c.content);
    EXPECT_EQ(entries_of(dir.path()), std::set<std::string>{"Main.java"});
  }
}

TEST(ApplySearchReplace, BackupNameKeepsTheDirectoryPartAsWritten) {
  ScratchDir dir;
  dir.write("src/Main.java", "a");
  // The three spellings name one file, but the suffix is added to the text as given, without
  // normalising it. The outcomes therefore differ in spelling while the directory ends up with a
  // single backup.
  for (const std::string& target :
       {dir.at("src/Main.java"), dir.at("src//Main.java"), dir.at("src/./Main.java")}) {
    SCOPED_TRACE(target);
    // Replacing "a" with itself still counts as a replacement and writes both files, and it leaves
    // the content ready for the next spelling.
    Result<PatchOutcome> outcome = apply_search_replace(g_locks, target, "a", "a");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->target_file, target);
    EXPECT_EQ(outcome->backup_file, target + ".tessmend.bak");
  }
  EXPECT_EQ(entries_of(dir.path() / "src"),
            (std::set<std::string>{"Main.java", "Main.java.tessmend.bak"}));
}

// The backup holds what the latest patch replaced, not the first content: it is "one" after the
// first call and "two" after the second.
TEST(ApplySearchReplace, SecondPatchOverwritesBackupWithInBetweenContent) {
  ScratchDir dir;
  const std::string target = dir.write("Main.java", "one");
  ASSERT_TRUE(apply_search_replace(g_locks, target, "one", "two"));
  ASSERT_TRUE(apply_search_replace(g_locks, target, "two", "three"));
  EXPECT_EQ(dir.read("Main.java"), "three");
  EXPECT_EQ(dir.read("Main.java.tessmend.bak"), "two");
}

TEST(ApplySearchReplace, UnreadableTargetWritesNothing) {
  ScratchDir dir;
  // The byte 0xFF cannot occur in UTF-8. The text also holds the search "int", so a patch that
  // counted and replaced without validating first would change this file.
  dir.write("Bad.java", "int \xFF;");
  fs::create_directory(dir.path() / "Dir.java");
  // Nobody opens this FIFO for writing, so a blocking open for reading would hang the test. The
  // engine opens with O_NONBLOCK and then refuses it by its type.
  ASSERT_EQ(::mkfifo(dir.at("Pipe.java").c_str(), 0644), 0) << std::strerror(errno);
  struct Case {
    std::string target;
    std::string_view error;
  };
  // The NUL row is built with an explicit length to keep the NUL inside the string. Passed on as a
  // C string it would end there and name Bad.java, which exists, and the error would be the one
  // about UTF-8.
  const Case cases[] = {
      {dir.at("Missing.java"), "No such file or directory (os error 2)"},
      {dir.at("Missing/Main.java"), "No such file or directory (os error 2)"},
      {dir.at("Bad.java/Main.java"), "Not a directory (os error 20)"},
      {"", "No such file or directory (os error 2)"},
      {dir.at("Bad.java"), "stream did not contain valid UTF-8"},
      {dir.at("Dir.java"), "Is a directory (os error 21)"},
      {dir.at("Pipe.java"), "not a regular file"},
      {dir.at("Bad.java") + std::string("\0x", 2), "path contains a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Result<PatchOutcome> outcome = apply_search_replace(g_locks, c.target, "int", "long");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
  }
  // One listing after all the rows shows that none of them created a backup or left a temporary
  // file.
  EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"Bad.java", "Dir.java", "Pipe.java"}));
  EXPECT_EQ(dir.read("Bad.java"), "int \xFF;");
}

TEST(ApplySearchReplace, BackupFailureLeavesTargetUntouched) {
  ScratchDir dir;
  const std::string target = dir.write("Main.java", "old");
  // A regular file cannot be renamed over a directory, so putting the backup in place fails. That
  // step comes before the new target is prepared, which is why the target keeps its content.
  fs::create_directory(dir.path() / "Main.java.tessmend.bak");
  Result<PatchOutcome> outcome = apply_search_replace(g_locks, target, "old", "new");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Is a directory (os error 21)");
  EXPECT_EQ(dir.read("Main.java"), "old");
  EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"Main.java", "Main.java.tessmend.bak"}));
}

// Even root cannot create a file among the kernel's own, so the rename of the target fails
// after the backup beside the link has been written.
TEST(ApplySearchReplace, TargetFailureKeepsBackupOfPreviousContent) {
  // The text read here decides whether to skip and is also the expected backup. Files in /proc
  // report a size of 0, so the backup matches only if the patch reads to the end of the file,
  // whatever size fstat gave.
  std::ifstream probe("/proc/version", std::ios::binary);
  std::string kernel_text((std::istreambuf_iterator<char>(probe)),
                          std::istreambuf_iterator<char>());
  if (kernel_text.rfind("Linux", 0) != 0) GTEST_SKIP() << "no /proc/version to patch";
  ScratchDir dir;
  // The link separates the two places a patch writes to: the backup goes beside the link in the
  // scratch directory, the new target beside the real file in /proc.
  fs::create_symlink("/proc/version", dir.path() / "Kernel.java");
  Result<PatchOutcome> outcome = apply_search_replace(g_locks, dir.at("Kernel.java"), "Linux", "X");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(dir.read("Kernel.java.tessmend.bak"), kernel_text);
  EXPECT_EQ(entries_of(dir.path()),
            (std::set<std::string>{"Kernel.java", "Kernel.java.tessmend.bak"}));
}

TEST(ApplySearchReplace, SymlinkTargetReplacesTheFileItPointsTo) {
  ScratchDir dir;
  dir.write("real/Main.java", "old");
  fs::create_directory(dir.path() / "links");
  fs::create_symlink("../real/Main.java", dir.path() / "links/Main.java");
  // The target is located through its final link, so the new file is made in real. The backup's
  // name comes from the text as given, so it lands in links, and real gains no entry.
  Result<PatchOutcome> outcome = apply_search_replace(g_locks, dir.at("links/Main.java"), "old", "new");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(is_symlink(dir.at("links/Main.java")));
  EXPECT_EQ(dir.read("real/Main.java"), "new");
  EXPECT_EQ(dir.read("links/Main.java.tessmend.bak"), "old");
  EXPECT_FALSE(is_symlink(dir.at("links/Main.java.tessmend.bak")));
  EXPECT_EQ(entries_of(dir.path() / "real"), std::set<std::string>{"Main.java"});
}

TEST(ApplySearchReplace, LinkAtBackupNameIsReplacedNotFollowed) {
  ScratchDir dir;
  const std::string target = dir.write("Main.java", "old");
  dir.write("Elsewhere.java", "keep");
  // Writing through this link would put "old" into Elsewhere.java. The rename replaces the link
  // itself, so that file must still read "keep" afterwards.
  fs::create_symlink("Elsewhere.java", dir.path() / "Main.java.tessmend.bak");
  ASSERT_TRUE(apply_search_replace(g_locks, target, "old", "new"));
  EXPECT_FALSE(is_symlink(dir.at("Main.java.tessmend.bak")));
  EXPECT_EQ(dir.read("Main.java.tessmend.bak"), "old");
  EXPECT_EQ(dir.read("Elsewhere.java"), "keep");
}

TEST(ApplySearchReplace, KeepsPermissionBits) {
  // Under the usual umask of 022 a new file gets 0644, which is none of these modes, so a mode
  // that was not carried over shows up.
  for (const fs::perms mode : {fs::perms(0640), fs::perms(0755), fs::perms(0600)}) {
    SCOPED_TRACE(static_cast<int>(mode));
    ScratchDir dir;
    const std::string target = dir.write("Main.java", "old");
    fs::permissions(target, mode);
    ASSERT_TRUE(apply_search_replace(g_locks, target, "old", "new"));
    EXPECT_EQ(fs::status(target).permissions(), mode);
    EXPECT_EQ(fs::status(target + ".tessmend.bak").permissions(), mode);
  }
}

// Each thread replaces tokens of its own; a patch that read the file before another one's rename
// and wrote after it would drop that other replacement.
TEST(ApplySearchReplace, ConcurrentPatchesOfOneFileApplyEachOnce) {
  constexpr int k_threads = 8;
  constexpr int k_tokens = 12;
  // Numbers stay unique while i is below 100: thread 3 with i 7 gives "<307>". The brackets keep
  // one token from matching inside another, as a bare 1 would inside 101.
  auto token = [](int thread, int i) { return "<" + std::to_string(thread * 100 + i) + ">"; };
  std::string content;
  std::string expected;
  for (int t = 0; t < k_threads; ++t) {
    for (int i = 0; i < k_tokens; ++i) {
      content += token(t, i) + "\n";
      expected += "[" + std::to_string(t * 100 + i) + "]\n";
    }
  }
  ScratchDir dir;
  const std::string target = dir.write("Main.java", content);
  // Each thread writes only its own element, so the vector needs no lock. It is read after the
  // threads have joined.
  std::vector<std::string> failures(k_threads);
  {
    // A jthread joins in its destructor, so the end of this block is where all patches are known
    // to be done.
    std::vector<std::jthread> threads;
    for (int t = 0; t < k_threads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < k_tokens; ++i) {
          const std::string search = token(t, i);
          const std::string replace = "[" + search.substr(1, search.size() - 2) + "]";
          // A thread may open the file and then wait while another patch renames a new one into
          // place. Once it holds the lock it sees another inode at the name and opens again. As
          // replaced tokens have square brackets, each search must match exactly once.
          Result<PatchOutcome> outcome = apply_search_replace(g_locks, target, search, replace);
          if (!outcome) {
            failures[t] += outcome.error() + "; ";
          } else if (outcome->replacements != 1) {
            failures[t] += search + " replaced " + std::to_string(outcome->replacements) + "; ";
          }
        }
      });
    }
  }
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_EQ(dir.read("Main.java"), expected);
  EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"Main.java", "Main.java.tessmend.bak"}));
}

TEST(ApplySearchReplace, RefusesTargetsAndResultsAboveOneGibibyteBeforeWriting) {
  ScratchDir dir;
  // Sparse: nothing is stored, so only a read would make it cost memory.
  const std::string huge = dir.write("Huge.java", "");
  // One byte above the limit of 2^30, so this also pins where the limit lies.
  ASSERT_EQ(::truncate(huge.c_str(), (off_t{1} << 30) + 1), 0) << std::strerror(errno);
  const long peak_before = peak_rss_mib();
  Result<PatchOutcome> too_large = apply_search_replace(g_locks, huge, "a", "b");
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "File too large (os error 27)");
  // Reading the file would take about 1024 MiB. Growth below 256 therefore shows that the size was
  // refused from the metadata, before the read.
  EXPECT_LT(peak_rss_mib() - peak_before, 256);

  // 2^20 occurrences each growing by 2 KiB: about 2 GiB, refused after counting.
  const std::string content(std::size_t{1} << 20, 'a');
  const std::string target = dir.write("Main.java", content);
  // An existing backup makes the order visible: if the size of the result were checked only after
  // the backup was replaced, this text would be gone.
  dir.write("Main.java.tessmend.bak", "previous");
  Result<PatchOutcome> grown = apply_search_replace(g_locks, target, "a", std::string(2048, 'b'));
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error(), "File too large (os error 27)");
  EXPECT_EQ(dir.read("Main.java"), content);
  EXPECT_EQ(dir.read("Main.java.tessmend.bak"), "previous");
  EXPECT_EQ(entries_of(dir.path()),
            (std::set<std::string>{"Huge.java", "Main.java", "Main.java.tessmend.bak"}));
}

TEST(ApplySearchReplace, GrowsAFileWithoutHoldingTheResultInMemory) {
  ScratchDir dir;
  constexpr std::size_t k_occurrences = std::size_t{1} << 20;
  const std::string target = dir.write("Main.java", std::string(k_occurrences, 'a'));
  const std::string replace = std::string(63, 'b') + "\n";  // 64 bytes: a 64 MiB result
  // Taken after the content and the replacement have been built, so that the test's own strings
  // are not charged to the patch.
  const long peak_before = peak_rss_mib();
  Result<PatchOutcome> outcome = apply_search_replace(g_locks, target, "a", replace);
  const long growth = peak_rss_mib() - peak_before;
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->replacements, k_occurrences);
  // The patch needs about 1 MiB for the content and 1 MiB for the write buffer. The bound leaves
  // room for allocator overhead and is still half of what holding the result would take.
  EXPECT_LT(growth, 32) << "MiB held while writing a 64 MiB result";
  EXPECT_EQ(size_of(target), k_occurrences * replace.size());
  std::ifstream written(target, std::ios::binary);
  // Reads the last two replacements, 128 bytes. 16384 pieces of 64 bytes fill the buffer exactly
  // without overflowing it, so the last 1 MiB reaches the file only through the final flush, and
  // losing it would show here.
  written.seekg(-static_cast<std::streamoff>(2 * replace.size()), std::ios::end);
  std::string tail(2 * replace.size(), '\0');
  written.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  EXPECT_EQ(tail, replace + replace);
  EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"Main.java", "Main.java.tessmend.bak"}));
}

// The result is written unnamed and named only right before the rename, so a kill at any other
// moment leaves the directory holding the target (old or new, in full) and at most the backup.
TEST(ApplySearchReplace, KilledMidPatchLeavesNoTemporaryFile) {
  // 2 MiB growing sixteenfold gives a 32 MiB result, enough writing for the different delays to
  // hit different moments of the patch.
  constexpr std::size_t k_size = std::size_t{2} << 20;
  const std::string replace(16, 'b');
  // Milliseconds after the backup appears; -1 kills without waiting, possibly during the backup.
  for (const int delay_ms : {-1, 0, 1, 3, 10, 30}) {
    SCOPED_TRACE(delay_ms);
    ScratchDir dir;
    const std::string target = dir.write("Main.java", std::string(k_size, 'a'));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    // The child leaves through _exit, which runs no destructors or exit handlers, so clean-up that
    // belongs to the parent is not done twice.
    if (child == 0) {
      (void)apply_search_replace(g_locks, target, "a", replace);
      ::_exit(0);
    }
    if (delay_ms >= 0) {
      // The deadline keeps the loop from spinning for good if the child ends without ever making a
      // backup.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!dir.exists("Main.java.tessmend.bak") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    // kill only sends the signal. Waiting for the child makes sure it has stopped touching the
    // directory before the listing is taken.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::set<std::string> entries = entries_of(dir.path());
    EXPECT_TRUE(entries == std::set<std::string>{"Main.java"} ||
                entries == (std::set<std::string>{"Main.java", "Main.java.tessmend.bak"}))
        << testing::PrintToString(entries);
    // Only the full old size or the full new size, 2 MiB or 32 MiB, is accepted; a target written
    // in place would be caught with a size in between.
    EXPECT_THAT(size_of(target), testing::AnyOf(k_size, k_size * replace.size()));
  }
}

// A small file system of its own, filled up to the last byte. Root may mount one; elsewhere the
// tests that need it are skipped.
class FullFileSystem : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_.path() / "small");
    fs::create_directory(dir_.path() / "big");
    // Skipping in SetUp keeps the test body from running, but TearDown still runs, so mounted_
    // records whether there is anything to unmount.
    if (::mount("tmpfs", dir_.at("small").c_str(), "tmpfs", 0, "size=256k") != 0) {
      GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    // This runs before dir_ is destroyed, so the scratch directory no longer has a mount inside it
    // by then. MNT_DETACH takes the mount away even if something in it is still open.
    if (mounted_) ::umount2(dir_.at("small").c_str(), MNT_DETACH);
  }

  void fill_small() {
    std::ofstream filler(dir_.at("small/filler"), std::ios::binary);
    const std::string block(4096, 'x');
    // The loop ends at the first write that fails. Its bound of 1024 blocks is 4 MiB, far more
    // than the 256 KiB there is, so it only matters if the file system never fills.
    for (int i = 0; i < 1024 && filler.write(block.data(), block.size()); ++i) {
    }
  }

  ScratchDir dir_;
  bool mounted_ = false;
};

TEST_F(FullFileSystem, FullDiskAtBackupLeavesTargetUntouched) {
  dir_.write("big/Main.java", "old content");
  // The link is on the small file system and its file on the big one, so the backup, written first
  // and beside the link, is what runs out of space. The link has to be made before the disk is
  // filled.
  fs::create_symlink(dir_.at("big/Main.java"), dir_.path() / "small/Main.java");
  fill_small();
  Result<PatchOutcome> outcome = apply_search_replace(g_locks, dir_.at("small/Main.java"), "old", "new");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "No space left on device (os error 28)");
  EXPECT_EQ(dir_.read("big/Main.java"), "old content");
  EXPECT_EQ(entries_of(dir_.path() / "small"), (std::set<std::string>{"Main.java", "filler"}));
  EXPECT_EQ(entries_of(dir_.path() / "big"), std::set<std::string>{"Main.java"});
}

TEST_F(FullFileSystem, FullDiskAtTargetKeepsBackupOfPreviousContent) {
  dir_.write("small/Main.java", "old content");
  // The reverse layout: the backup fits beside the link on the big file system, and then the new
  // target finds no room beside the real file.
  fs::create_symlink(dir_.at("small/Main.java"), dir_.path() / "big/Main.java");
  fill_small();
  Result<PatchOutcome> outcome = apply_search_replace(g_locks, dir_.at("big/Main.java"), "old", "new");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "No space left on device (os error 28)");
  EXPECT_EQ(dir_.read("small/Main.java"), "old content");
  EXPECT_EQ(dir_.read("big/Main.java.tessmend.bak"), "old content");
  EXPECT_EQ(entries_of(dir_.path() / "small"), (std::set<std::string>{"Main.java", "filler"}));
}

}  // namespace
}  // namespace adapter

namespace adapter {
namespace {

std::string attribute_of(const std::string& path, const char* name) {
  std::string value(4096, '\0');
  const ssize_t n = ::getxattr(path.c_str(), name, value.data(), value.size());
  // The error's name is returned as the value, so a missing attribute gives "errno ENODATA" and
  // cannot be confused with an attribute that is present but empty.
  if (n < 0) return std::string("errno ") + strerrorname_np(errno);
  value.resize(static_cast<std::size_t>(n));
  return value;
}

TEST(ApplySearchReplace, ReadsAgainWhenAnotherWriterChangesTheFileMidPatch) {
  ScratchDir dir;
  const std::string target = dir.write("Main.java", "old\n");
  // The writer appends once, after the first read: the patch must see the append.
  int calls = 0;
  Result<PatchOutcome> patched = apply_search_replace(
      g_locks, unconfined_patch_target(target), "old", "new", [&](PatchStage stage) {
        // The probe runs after the target's stamp was taken and before the backup is renamed into
        // place. The append changes the size, so the first round is dropped and the second one
        // reads both lines, which gives 2 replacements.
        if (stage == PatchStage::read && calls++ == 0) {
          std::ofstream(target, std::ios::app) << "old appended\n";
        }
      });
  ASSERT_TRUE(patched) << patched.error();
  EXPECT_EQ(patched->replacements, 2u);
  EXPECT_EQ(dir.read("Main.java"), "new\nnew appended\n");
  EXPECT_EQ(dir.read("Main.java.tessmend.bak"), "old\nold appended\n");

  // A writer that never stops wins: the patch gives up, the file is as the writer left it and
  // the backup is not overwritten with content the patch never replaced.
  dir.write("Main.java.tessmend.bak", "previous backup");
  calls = 0;
  Result<PatchOutcome> given_up = apply_search_replace(
      g_locks, unconfined_patch_target(target), "new", "newer", [&](PatchStage stage) {
        if (stage == PatchStage::read) {
          // The temporary stream is flushed and closed at the end of this statement, so the patch
          // meets a changed file and not one still open for writing.
          std::ofstream(target, std::ios::app) << "write " << calls++ << "\n";
        }
      });
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error(), "file changed during patch");
  EXPECT_EQ(calls, 4);  // read once, then three times more
  EXPECT_EQ(dir.read("Main.java"), "new\nnew appended\nwrite 0\nwrite 1\nwrite 2\nwrite 3\n");
  // In each round the new backup was complete under a temporary file, but the stamp is compared
  // before it is renamed, so the earlier backup stays at the name.
  EXPECT_EQ(dir.read("Main.java.tessmend.bak"), "previous backup");
  EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"Main.java", "Main.java.tessmend.bak"}));
}

// An editor's save renamed over the target after the patch's last look and before its
// exchange: the exchange swaps the save out, sees that it is not the file read, and puts it
// back; the patch then applies to the save.
TEST(ApplySearchReplace, ASaveRenamedInJustBeforeTheExchangeIsKept) {
  ScratchDir dir;
  const std::string target = dir.write("Main.java", "old first\n");
  int saves = 0;
  Result<PatchOutcome> patched = apply_search_replace(
      g_locks, unconfined_patch_target(target), "old", "new", [&](PatchStage stage) {
        // saves counts only arrivals at before_swap. The first one makes the save and later ones
        // return, so a final count of 2 means one exchange was undone and one more round ran.
        if (stage != PatchStage::before_swap || saves++ > 0) return;
        // Writing under another name and renaming puts a new inode at the target, which is how the
        // exchanged file is told from the one read.
        const std::string save = dir.write("Main.java.saving", "old saved\n");
        ASSERT_EQ(std::rename(save.c_str(), target.c_str()), 0);
      });
  ASSERT_TRUE(patched) << patched.error();
  EXPECT_EQ(saves, 2);
  EXPECT_EQ(dir.read("Main.java"), "new saved\n");
  // The first round had already stored "old first" as the backup. The second round replaces it
  // with the save, the content that was really patched.
  EXPECT_EQ(dir.read("Main.java.tessmend.bak"), "old saved\n");
  EXPECT_EQ(entries_of(dir.path()), (std::set<std::string>{"Main.java", "Main.java.tessmend.bak"}));
}

TEST(ApplySearchReplace, KeepsExtendedAttributesAndAcls) {
  ScratchDir dir;
  const std::string target = dir.write("Main.java", "old");
  if (::setxattr(target.c_str(), "user.origin", "review", 6, 0) != 0) {
    GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
  }
  // An attribute with a value of zero length is easily taken for one that is absent when copying,
  // so it is tried on its own.
  ASSERT_EQ(::setxattr(target.c_str(), "user.empty", "", 0, 0), 0);
  // An ACL where the acl tools are installed (scripts/setup.sh installs them).
  const bool with_acl =
      std::system(("setfacl -m u:nobody:rw " + target + " 2>/dev/null").c_str()) == 0;
  const std::string acl = attribute_of(target, "system.posix_acl_access");
  // Read after setfacl, because an ACL with a named user has a mask, and the mask shows as the
  // group bits of the mode.
  const auto mode = fs::status(target).permissions();
  Result<PatchOutcome> outcome = apply_search_replace(g_locks, target, "old", "new");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->not_carried_over.attribute, "");
  for (const std::string& file : {target, target + ".tessmend.bak"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(attribute_of(file, "user.origin"), "review");
    EXPECT_EQ(attribute_of(file, "user.empty"), "");
    EXPECT_EQ(fs::status(file).permissions(), mode);
    if (with_acl) {
      EXPECT_EQ(attribute_of(file, "system.posix_acl_access"), acl);
    }
  }
  EXPECT_EQ(dir.read("Main.java"), "new");
  // Skipping here, after the other checks, reports that the ACL part did not run without giving up
  // what was checked above.
  if (!with_acl) GTEST_SKIP() << "setfacl is not installed: ACLs were not tried";
}

// A file system that keeps no attributes: the backup beside a link there loses them, which is
// reported, not failed.
TEST(ApplySearchReplace, AnAttributeThatCannotBeCarriedOverIsReportedNotFailed) {
  ScratchDir dir;
  const std::string real = dir.write("Main.java", "old");
  if (::setxattr(real.c_str(), "user.origin", "review", 6, 0) != 0) {
    GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
  }
  fs::create_directory(dir.path() / "plain");
  if (::mount("ramfs", dir.at("plain").c_str(), "ramfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "cannot mount a file system without attributes: " << std::strerror(errno);
  }
  // The real file stays on the file system that keeps attributes, and only the backup lands on
  // ramfs, so just one of the two copies loses them.
  fs::create_symlink(real, dir.path() / "plain/Main.java");
  Result<PatchOutcome> outcome =
      apply_search_replace(g_locks, dir.at("plain/Main.java"), "old", "new");
  // The backup is read and the mount removed before the assertions, since a failed ASSERT leaves
  // the test at once and would leave the mount behind.
  const std::string backup = dir.read("plain/Main.java.tessmend.bak");
  ::umount2(dir.at("plain").c_str(), MNT_DETACH);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->not_carried_over.attribute,
            "user.origin: Operation not supported (os error 95)");
  EXPECT_EQ(backup, "old");
  EXPECT_EQ(dir.read("Main.java"), "new");
  EXPECT_EQ(attribute_of(real, "user.origin"), "review");
}

// One file under two names, through a bind mount: patches through either are one file's
// patches, and none is lost.
TEST(ApplySearchReplace, PatchesThroughABindMountAndItsSourceApplyEachOnce) {
  ScratchDir dir;
  fs::create_directory(dir.path() / "alias");
  constexpr int k_tokens = 40;
  std::string content;
  for (int i = 0; i < k_tokens; ++i) content += "<" + std::to_string(i) + ">\n";
  dir.write("src/Main.java", content);
  // A bind mount shows the same device and inode under a second path. The lock table is keyed on
  // that pair, so both names share one lock; a key made from the path would give them two.
  if (::mount(dir.at("src").c_str(), dir.at("alias").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
  }
  std::vector<std::string> failures(2);
  {
    std::vector<std::jthread> threads;
    for (int side = 0; side < 2; ++side) {
      threads.emplace_back([&, side] {
        const std::string target = dir.at(side == 0 ? "src/Main.java" : "alias/Main.java");
        // Side 0 takes the even tokens and side 1 the odd ones, 20 each, so no token is searched
        // for twice and each patch must replace exactly one.
        for (int i = side; i < k_tokens; i += 2) {
          const std::string token = std::to_string(i);
          Result<PatchOutcome> outcome =
              apply_search_replace(g_locks, target, "<" + token + ">", "[" + token + "]");
          // The first condition guards the second: the outcome holds a count only when the patch
          // succeeded.
          if (!outcome || outcome->replacements != 1) failures[side] += token + " ";
        }
      });
    }
  }
  ::umount2(dir.at("alias").c_str(), MNT_DETACH);
  std::string expected;
  for (int i = 0; i < k_tokens; ++i) expected += "[" + std::to_string(i) + "]\n";
  EXPECT_EQ(failures[0] + failures[1], "");
  EXPECT_EQ(dir.read("src/Main.java"), expected);
}

TEST(ApplySearchReplace, ConfinedTargetsStayBelowTheRoot) {
  ScratchDir dir;
  dir.write("root/real/Main.java", "old");
  dir.write("outside/Secret.java", "old");
  const std::string root_path = dir.at("root");
  fs::create_directory(root_path + "/links");
  // Four links cover the cases: a relative and an absolute one that stay below the root, a final
  // link that leaves it, and a directory link that leaves it halfway along the path.
  fs::create_symlink("../real/Main.java", root_path + "/links/Main.java");
  fs::create_symlink(root_path + "/real/Main.java", root_path + "/links/Absolute.java");
  fs::create_symlink(dir.at("outside/Secret.java"), root_path + "/links/Secret.java");
  fs::create_directory_symlink(dir.at("outside"), root_path + "/escape");
  const std::optional<AllowedRoot> root = AllowedRoot::open(root_path);
  ASSERT_TRUE(root);
  // Paths are relative to the root. Each Place keeps a pointer to it, so root has to outlive the
  // targets built here.
  const auto target = [&](const std::string& path) {
    return PatchTarget{path, Place{&*root, path}, Place{&*root, path + ".tessmend.bak"}};
  };
  for (const bool chain : {false, true}) {
    SCOPED_TRACE(chain ? "component chain" : "kernel");
    use_component_chain_only(chain);
    // This patch turns "old" into "mid" and the next one, through the absolute link, turns it
    // back. The second pass of the loop therefore starts from the same content as the first.
    Result<PatchOutcome> linked = apply_search_replace(g_locks, target("links/Main.java"), "old", "mid");
    Result<PatchOutcome> absolute =
        apply_search_replace(g_locks, target("links/Absolute.java"), "mid", "old");
    Result<PatchOutcome> secret = apply_search_replace(g_locks, target("links/Secret.java"), "old", "new");
    Result<PatchOutcome> escaped =
        apply_search_replace(g_locks, target("escape/Secret.java"), "old", "new");
    // Reset before the assertions: the setting lives outside this test, and a failed ASSERT would
    // otherwise leave it switched on.
    use_component_chain_only(false);
    ASSERT_TRUE(linked) << linked.error();
    ASSERT_TRUE(absolute) << absolute.error();
    EXPECT_EQ(dir.read("root/links/Main.java.tessmend.bak"), "old");
    EXPECT_EQ(dir.read("root/real/Main.java"), "old");
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error(), "path outside VEXA_ADAPTER_ROOTS: links/Secret.java");
    ASSERT_FALSE(escaped);
    EXPECT_EQ(escaped.error(), "path outside VEXA_ADAPTER_ROOTS: escape/Secret.java");
  }
  // This file holds the text searched for, so finding it unchanged means the patches were refused,
  // not that they missed. A backup made through the directory link would have appeared in the
  // listing below.
  EXPECT_EQ(dir.read("outside/Secret.java"), "old");
  EXPECT_EQ(entries_of(dir.path() / "outside"), std::set<std::string>{"Secret.java"});
}

}  // namespace
}  // namespace adapter
