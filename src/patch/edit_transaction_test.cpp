/*
 * Runs multi-file edits against real files in a scratch directory and checks the outcome through
 * the file system, the journal and the memory budget. Requests are built from path, search and
 * replacement triples, or by hand where a file has to be confined to a root, and then go through
 * `run_edit`, whose result holds either an outcome or a refusal. The tests cover a late change to
 * a file, one file reached by two paths, the journal's bounds, a link leading out of a root and
 * the limit on files. Refusal texts are compared literally, so rewording one means changing it
 * here as well.
 */
#include "patch/edit_transaction.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/scratch_dir.hpp"

namespace adapter {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;

// GoogleTest builds a new fixture for each test, so the directory, the locks with their journal,
// and the budget all start fresh.
class EditTransaction : public testing::Test {
 protected:
  // One edit per (file, search, replace), each file named once.
  EditRequest request(const std::vector<std::vector<std::string>>& edits) {
    EditRequest built;
    for (const std::vector<std::string>& edit : edits) {
      // The index is found by comparing path text, so edits of a, b and a get files 0, 1 and 0.
      // Two spellings of one file stay two entries, which the bind mount test relies on.
      std::size_t file = 0;
      while (file < built.files.size() && built.files[file].text != edit[0]) ++file;
      if (file == built.files.size()) built.files.push_back(unconfined_patch_target(edit[0]));
      built.edits.push_back(Replacement{file, edit[1], edit[2], {}});
    }
    return built;
  }
  std::variant<EditOutcome, EditRefusal> run(const EditRequest& edit, const EditProbe& probe = {}) {
    return run_edit(locks_, locks_.journal(), budget_, edit, probe);
  }

  ScratchDir dir_;
  PatchLocks locks_;
  MemoryBudget budget_{std::size_t{1} << 30};
};

// The last look finds the second file touched after the swap (its modification time set, which
// needs no open, so no lease to wait for): both files go back, the touched one as it is now, and
// nothing is left aside.
TEST_F(EditTransaction, AChangeSeenAfterTheSwapPutsBackEveryFile) {
  const std::string a = dir_.write("A.java", "class A {}\n");
  const std::string b = dir_.write("B.java", "class B {}\n");
  std::variant<EditOutcome, EditRefusal> outcome =
      run(request({{a, "A", "X"}, {b, "B", "Y"}}), [&](EditStage stage) {
        if (stage != EditStage::swapped) return;
        // The name now stands for the new file; what was read stands aside, still open.
        for (const fs::directory_entry& entry : fs::directory_iterator(dir_.path())) {
          const std::string name = entry.path().filename().string();
          // Both replaced files stand aside under this prefix, so the content is what picks out
          // B's. Backups end in `.tessmend.bak` and do not match.
          if (name.starts_with(".tessmend-") && dir_.read(name) == "class B {}\n") {
            // The access time is left alone; the odd 678 nanoseconds serve as a mark to look for
            // after the refusal.
            const timespec touched[2] = {{0, UTIME_OMIT}, {12345, 678}};
            // A failed ASSERT here leaves only the lambda, not the test.
            ASSERT_EQ(::utimensat(AT_FDCWD, entry.path().c_str(), touched, 0), 0);
          }
        }
      });
  const EditRefusal* refusal = std::get_if<EditRefusal>(&outcome);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->text, "file changed while the edit was made");
  EXPECT_EQ(refusal->file, b);
  EXPECT_EQ(dir_.read("A.java"), "class A {}\n");
  EXPECT_EQ(dir_.read("B.java"), "class B {}\n");
  struct stat metadata {};
  ASSERT_EQ(::stat(b.c_str(), &metadata), 0);
  // The mark survives only if the touched file itself came back; a rewrite of the same bytes would
  // carry another time.
  EXPECT_EQ(metadata.st_mtim.tv_nsec, 678);
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"A.java", "A.java.tessmend.bak", "B.java",
                                             "B.java.tessmend.bak"}));
  EXPECT_EQ(locks_.journal().size(), 0u);
}

// One file under two names, through a bind mount: edits through either, at once, are one
// file's edits, each applied once; and a transaction naming it both ways edits it as one.
TEST_F(EditTransaction, EditsThroughABindMountAndItsSourceAreOneFiles) {
  fs::create_directory(dir_.path() / "alias");
  constexpr int k_tokens = 40;
  std::string content;
  for (int i = 0; i < k_tokens; ++i) content += "<" + std::to_string(i) + ">\n";
  dir_.write("src/Main.java", content);
  if (::mount(dir_.at("src").c_str(), dir_.at("alias").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
  }
  // One string per thread, so neither writes to the other's.
  std::vector<std::string> failures(2);
  {
    // The inner scope joins both threads at its end, before `failures` is read.
    std::vector<std::jthread> threads;
    for (int side = 0; side < 2; ++side) {
      threads.emplace_back([&, side] {
        const std::string target = dir_.at(side == 0 ? "src/Main.java" : "alias/Main.java");
        // Side 0 takes the even tokens and side 1 the odd ones, so a lost token means one commit
        // overwrote the other. The brackets keep "<1>" from matching inside "<11>".
        for (int i = side; i < k_tokens; i += 2) {
          const std::string token = std::to_string(i);
          for (int attempt = 0;; ++attempt) {
            std::variant<EditOutcome, EditRefusal> outcome =
                run(request({{target, "<" + token + ">", "[" + token + "]"}}));
            if (std::holds_alternative<EditOutcome>(outcome)) break;
            // The other side's commit between this one's check and commit refuses it.
            if (attempt == 100 ||
                std::get<EditRefusal>(outcome).text != "file changed while the edit was made") {
              failures[side] += token + " ";
              break;
            }
          }
        }
      });
    }
  }
  // The second edit's "(0)" exists only once the first has been applied, so success shows that
  // both names share one working content, edited in request order: "[0]", "(0)", "{0}".
  std::variant<EditOutcome, EditRefusal> both = run(request(
      {{dir_.at("src/Main.java"), "[0]", "(0)"}, {dir_.at("alias/Main.java"), "(0)", "{0}"}}));
  ::umount2(dir_.at("alias").c_str(), MNT_DETACH);
  // Checks wait until after the unmount, so a failing ASSERT cannot leave the mount behind.
  EXPECT_EQ(failures[0] + failures[1], "");
  ASSERT_TRUE(std::holds_alternative<EditOutcome>(both));
  EXPECT_EQ(std::get<EditOutcome>(both).files.size(), 1u);
  std::string expected = "{0}\n";
  for (int i = 1; i < k_tokens; ++i) expected += "[" + std::to_string(i) + "]\n";
  EXPECT_EQ(dir_.read("src/Main.java"), expected);
}

// The journal keeps the newest transactions within its bounds, counted in the budget; an undo of
// a forgotten one names its backups.
TEST_F(EditTransaction, TheJournalForgetsTheOldestAndCountsItsImages) {
  const std::string a = dir_.write("A.java", "v0\n");
  std::vector<std::string> ids;
  // Two transactions beyond the bound push out `ids[0]` and `ids[1]`. Round i turns v0 into v1, v1
  // into v2 and so on, leaving the file at the bound plus 2.
  for (std::size_t i = 0; i < EditJournal::k_most_transactions + 2; ++i) {
    std::variant<EditOutcome, EditRefusal> outcome =
        run(request({{a, "v" + std::to_string(i), "v" + std::to_string(i + 1)}}));
    ASSERT_TRUE(std::holds_alternative<EditOutcome>(outcome));
    ids.push_back(std::get<EditOutcome>(outcome).transaction);
  }
  EXPECT_EQ(locks_.journal().size(), EditJournal::k_most_transactions);
  EXPECT_EQ(budget_.in_use(), locks_.journal().bytes());
  EXPECT_GT(budget_.in_use(), 0u);
  std::variant<UndoOutcome, UndoRefusal> forgotten = undo_edit(locks_, locks_.journal(), ids[0]);
  ASSERT_TRUE(std::holds_alternative<UndoRefusal>(forgotten));
  EXPECT_EQ(std::get<UndoRefusal>(forgotten).kind, UndoRefusal::Kind::not_held);
  EXPECT_EQ(std::get<UndoRefusal>(forgotten).backups,
            std::vector<std::string>{a + ".tessmend.bak"});
  std::variant<UndoOutcome, UndoRefusal> newest = undo_edit(locks_, locks_.journal(), ids.back());
  ASSERT_TRUE(std::holds_alternative<UndoOutcome>(newest));
  // Undoing the last round steps back by one version, to the bound plus 1.
  EXPECT_EQ(dir_.read("A.java"), "v" + std::to_string(EditJournal::k_most_transactions + 1) + "\n");
  EXPECT_EQ(budget_.in_use(), locks_.journal().bytes());

  // A budget of 1 MiB keeps at most a quarter of it.
  MemoryBudget small(std::size_t{1} << 20);
  EditJournal journal;
  // 300 KiB is over the 256 KiB quarter, so even a single image is too big and the journal ends up
  // empty.
  const std::string big(std::size_t{300} << 10, 'x');
  for (int i = 0; i < 3; ++i) {
    Transaction transaction;
    transaction.id = journal.next_id();
    transaction.files.push_back(FileImage{a, {}, {}, a + ".tessmend.bak", big, "y"});
    journal.record(std::move(transaction), small);
  }
  EXPECT_EQ(journal.size(), 0u);
  EXPECT_EQ(small.in_use(), 0u);
}

// A link inside the root that leads outside it refuses the whole transaction: `In.java`, valid and
// listed first, must stay unedited too.
TEST_F(EditTransaction, ConfinedFilesStayBelowTheRoot) {
  dir_.write("root/In.java", "old\n");
  dir_.write("outside/Secret.java", "old\n");
  fs::create_symlink(dir_.at("outside/Secret.java"), dir_.at("root/Secret.java"));
  const std::optional<AllowedRoot> root = AllowedRoot::open(dir_.at("root"));
  ASSERT_TRUE(root);
  // Each `Place` points at `root`, which therefore has to outlive the request.
  EditRequest edit;
  for (const char* name : {"In.java", "Secret.java"}) {
    const std::string text(name);
    edit.files.push_back(
        PatchTarget{text, Place{&*root, text}, Place{&*root, text + ".tessmend.bak"}});
    edit.edits.push_back(Replacement{edit.files.size() - 1, "old", "new", {}});
  }
  std::variant<EditOutcome, EditRefusal> outcome = run(edit);
  ASSERT_TRUE(std::holds_alternative<EditRefusal>(outcome));
  // The refusal gives the name as requested, not the link's target.
  EXPECT_EQ(std::get<EditRefusal>(outcome).text, "path outside VEXA_ADAPTER_ROOTS: Secret.java");
  EXPECT_EQ(dir_.read("root/In.java"), "old\n");
  EXPECT_EQ(dir_.read("outside/Secret.java"), "old\n");
}

}  // namespace
}  // namespace adapter

namespace adapter {
namespace {

// The `<=` makes 65 files, F0 to F64, one over the limit. Dropping the last edit leaves exactly
// 64, which must pass, with F63 the last one edited.
TEST_F(EditTransaction, ATransactionOfTooManyFilesIsRefusedBeforeAnyIsOpened) {
  std::vector<std::vector<std::string>> edits;
  for (std::size_t i = 0; i <= k_most_edit_files; ++i) {
    edits.push_back({dir_.write("F" + std::to_string(i) + ".java", "old\n"), "old", "new"});
  }
  std::variant<EditOutcome, EditRefusal> outcome = run(request(edits));
  ASSERT_TRUE(std::holds_alternative<EditRefusal>(outcome));
  EXPECT_EQ(std::get<EditRefusal>(outcome).text, "a transaction edits at most 64 files");
  EXPECT_EQ(dir_.read("F0.java"), "old\n");
  edits.pop_back();
  EXPECT_TRUE(std::holds_alternative<EditOutcome>(run(request(edits))));
  EXPECT_EQ(dir_.read("F63.java"), "new\n");
}

}  // namespace
}  // namespace adapter
