#include "index/static_index.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "files/index_sources.hpp"
#include "index/file_scan.hpp"
#include "support/case_table.hpp"
#include "support/collected_index.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_pool.hpp"
#include "support/test_settings.hpp"

namespace adapter {
namespace {

using testing_support::test_worker_pool;

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using testing_support::collect_static_index;
using testing_support::CollectedIndex;
using testing_support::ScratchDir;
using testing_support::TakingSink;
using testing_support::test_walk_root;

std::string entries_json(const std::vector<MethodEntry>& entries) {
  std::string out = "[";
  for (const MethodEntry& entry : entries) {
    // The opening bracket counts as one, so a size above 1 means an entry precedes this one.
    if (out.size() > 1) out += ',';
    out += "{\"line\":" + std::to_string(entry.line) + ",\"name\":";
    write_json_string(entry.name, out);
    out += ",\"signature\":";
    write_json_string(entry.signature, out);
    out += '}';
  }
  return out + "]";
}

// The one-line form the case tables use for a file's declarations or its failure.
std::string declarations_json(const Result<CollectedIndex>& index) {
  if (!index) {
    std::string out = "{\"error\":";
    write_json_string(index.error(), out);
    return out + "}";
  }
  if (index->files.empty()) return R"({"classes":[],"methods":[]})";
  const FileEntry& file = index->files.front();
  return "{\"classes\":" + entries_json(file.classes) + ",\"methods\":" +
         entries_json(file.methods) + "}";
}

std::vector<std::string> paths_of(const CollectedIndex& index) {
  std::vector<std::string> paths;
  for (const FileEntry& file : index.files) paths.push_back(file.path);
  return paths;
}

CollectedIndex built(const std::string& root) {
  Result<CollectedIndex> index = collect_static_index(root, test_worker_pool());
  if (!index) {
    ADD_FAILURE() << index.error();
    return {};
  }
  return std::move(*index);
}

void make_link(const std::string& target, const std::string& link) {
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

TEST(BuildStaticIndex, CaseFilesGiveTheirDeclarations) {
  for (const char* name : {"bom", "cr_only", "declarations", "empty", "invalid_utf8", "line_ends",
                           "no_final_newline", "unicode"}) {
    SCOPED_TRACE(name);
    const std::string file = std::string(ADAPTER_TEST_DATA) + "/java/" + name + ".java";
    const std::vector<std::string> expected =
        testing_support::read_table_lines(std::string("java/") + name + ".expected");
    ASSERT_EQ(expected.size(), 1u);
    const Result<CollectedIndex> index = collect_static_index(file, test_worker_pool());
    EXPECT_EQ(declarations_json(index), expected[0]);
    if (index && !index->files.empty()) {
      EXPECT_EQ(index->files.size(), 1u);
      EXPECT_EQ(index->files[0].path, "");  // the root is the file
    }
  }
}

TEST(BuildStaticIndex, LineEndsDoNotChangeEntriesOrNumbers) {
  ScratchDir dir;
  const std::string lf = dir.write("Lf.java", "package p;\n\nclass A {\n  void f() {\n}\n");
  const std::string crlf =
      dir.write("Crlf.java", "package p;\r\n\r\nclass A {\r\n  void f() {\r\n}\r\n");
  const CollectedIndex a = built(lf);
  const CollectedIndex b = built(crlf);
  ASSERT_EQ(a.files.size(), 1u);
  ASSERT_EQ(b.files.size(), 1u);
  EXPECT_EQ(entries_json(a.files[0].classes), R"([{"line":3,"name":"A","signature":"class A {"}])");
  EXPECT_EQ(entries_json(b.files[0].classes), entries_json(a.files[0].classes));
  EXPECT_EQ(entries_json(b.files[0].methods), entries_json(a.files[0].methods));
  EXPECT_EQ(entries_json(a.files[0].methods), R"([{"line":4,"name":"f","signature":"void f() {"}])");
}

TEST(BuildStaticIndex, SelectsFilesByTheExactJavaExtension) {
  ScratchDir dir;
  for (const char* name : {"Plain.java", "Foo.JAVA", "b.Java", ".java", "..java", ".hidden.java",
                           "a.java.bak", "a.jav", "java", "Package.java"}) {
    dir.write(name, name == std::string("Package.java") ? "package p;\nimport x.Y;\n" : "class X {}");
  }
  dir.write("pkg.java/D.java", "class D {}");  // a directory is walked, never read
  dir.write("caf\xff/E.java", "class E {}");
  const CollectedIndex index = built(dir.path().string());
  EXPECT_THAT(paths_of(index), UnorderedElementsAre("Plain.java", "..java", ".hidden.java",
                                                    "pkg.java/D.java", "caf\uFFFD/E.java"));
}

TEST(BuildStaticIndex, RootsThatAreMissingFilesOrLinks) {
  ScratchDir dir;
  dir.write("tree/A.java", "class A {}");
  dir.write("tree/sub/B.java", "class B {}");
  dir.write("elsewhere/C.java", "class C {}");
  dir.write("notes.txt", "class N {}");
  make_link(dir.at("tree"), dir.at("root-link"));
  make_link(dir.at("elsewhere"), dir.at("tree/linked-dir"));
  make_link(dir.at("elsewhere/C.java"), dir.at("tree/Linked.java"));

  const CollectedIndex missing = built(dir.at("missing\xff"));
  EXPECT_THAT(missing.files, IsEmpty());
  EXPECT_THAT(built("").files, IsEmpty());
  EXPECT_THAT(built(dir.at("notes.txt")).files, IsEmpty());

  // The root is followed when it is a link; a link below it to a directory is not descended,
  // while a link to a file is read.
  const CollectedIndex linked = built(dir.at("root-link"));
  EXPECT_THAT(paths_of(linked), UnorderedElementsAre("A.java", "sub/B.java", "Linked.java"));

  const CollectedIndex file = built(dir.at("tree/Linked.java"));
  EXPECT_THAT(paths_of(file), ElementsAre(""));
}

TEST(BuildStaticIndex, FailsOnInvalidUtf8AnywhereWithNothingBuilt) {
  ScratchDir dir;
  for (int i = 0; i < 40; ++i) dir.write("d" + std::to_string(i) + "/A.java", "class A {}");
  dir.write("d17/deep/er/Bad.java", "class Bad {}\n// caf\xe9\n");
  Result<CollectedIndex> index = collect_static_index(dir.path().string(), test_worker_pool());
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error(), "stream did not contain valid UTF-8");
  // A file without declarations is checked all the same.
  ScratchDir other;
  other.write("A.java", "class A {}");
  other.write("Empty.java", "\xff");
  EXPECT_FALSE(collect_static_index(other.path().string(), test_worker_pool()));
}

TEST(BuildStaticIndex, ReportsTheFirstFailureInWalkOrder) {
  // Reading process memory at address 0 fails with EIO: a file that opens but cannot be read.
  ScratchDir dir;
  for (int i = 0; i < 30; ++i) dir.write("d" + std::to_string(i) + "/A.java", "class A {}");
  dir.write("d3/Bad.java", "\xc3");
  make_link("/proc/self/mem", dir.at("d21/Mem.java"));
  dir.write("d27/Bad.java", "\xc3");
  const std::string root = dir.path().string();
  std::string expected;
  const Result<SourceTree> tree = list_source_files(test_walk_root(root), test_worker_pool());
  ASSERT_TRUE(tree) << tree.error();
  for (const SourceFile& file : tree->files()) {
    if (file.relative.ends_with("Mem.java")) expected = "Input/output error (os error 5)";
    if (file.relative.ends_with("Bad.java")) expected = "stream did not contain valid UTF-8";
    if (!expected.empty()) break;
  }
  for (int run = 0; run < 20; ++run) {
    Result<CollectedIndex> index = collect_static_index(root, test_worker_pool());
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error(), expected);
  }
  Result<CollectedIndex> unreadable_root =
      collect_static_index(dir.at("d21/Mem.java"), test_worker_pool());
  ASSERT_FALSE(unreadable_root);
  EXPECT_EQ(unreadable_root.error(), "Input/output error (os error 5)");
}

TEST(BuildStaticIndex, SkipsFifosWithoutWaitingForAWriter) {
  ScratchDir dir;
  dir.write("A.java", "class A {}");
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // plain open would hang the test. The link tries the same below the root and as the root.
  ASSERT_EQ(mkfifo(dir.at("Pipe.java").c_str(), 0644), 0);
  make_link(dir.at("Pipe.java"), dir.at("Linked.java"));
  EXPECT_THAT(paths_of(built(dir.path().string())), ElementsAre("A.java"));
  EXPECT_THAT(built(dir.at("Linked.java")).files, IsEmpty());
}

TEST(BuildStaticIndex, ReadsAHugeSingleLineFileInLinearTime) {
  // The line passes the quick tests of both expressions, and the method expression fails only
  // at its very end.
  ScratchDir dir;
  std::string line = "class Big ";
  line.reserve(50u << 20);
  while (line.size() < (50u << 20)) line += "a ";
  line += "f()) {";
  const std::string file = dir.write("Huge.java", line);
  const CollectedIndex index = built(file);
  ASSERT_EQ(index.files.size(), 1u);
  ASSERT_EQ(index.files[0].classes.size(), 1u);
  EXPECT_EQ(index.files[0].classes[0].name, "Big");
  EXPECT_EQ(index.files[0].classes[0].signature.size(), line.size());
  EXPECT_THAT(index.files[0].methods, IsEmpty());
}

std::string index_json(const CollectedIndex& index) {
  std::string out;
  for (const FileEntry& file : index.files) {
    out += file.path + ": " + entries_json(file.classes) + " " + entries_json(file.methods) + "\n";
  }
  return out;
}

// A build taken in installments of `room` bytes (by declaration_bytes, as a writer of the map
// counts its own), the parts of each file put back together. Checks that parts come as
// promised: a file opened once and closed once, its classes before its methods.
Result<CollectedIndex> built_in_installments(const std::string& root, std::size_t room,
                                             std::size_t* installments = nullptr) {
  CollectedIndex index;
  bool in_file = false;
  bool methods_begun = false;
  std::size_t taken = 0;
  TakingSink sink([&](FilePart&& part) {
    EXPECT_EQ(part.opens, !in_file) << part.path;
    if (part.opens) {
      index.files.push_back(FileEntry{std::string(part.path), {}, {}});
      methods_begun = false;
    }
    in_file = !part.closes;
    FileEntry& file = index.files.back();
    EXPECT_EQ(file.path, part.path);
    EXPECT_TRUE(part.classes.empty() || !methods_begun) << part.path;
    methods_begun = methods_begun || !part.methods.empty();
    for (MethodEntry& entry : part.classes) {
      taken += declaration_bytes(entry);
      file.classes.push_back(std::move(entry));
    }
    for (MethodEntry& entry : part.methods) {
      taken += declaration_bytes(entry);
      file.methods.push_back(std::move(entry));
    }
    return taken < room;
  });
  Result<IndexBuild> build =
      build_static_index(test_walk_root(root), test_worker_pool(), room, sink);
  if (!build) return std::move(build).failure();
  std::size_t count = 1;
  while (!build->is_done()) {
    taken = 0;
    if (Result<void> next = build->resume(room, sink); !next) return std::move(next).failure();
    ++count;
  }
  EXPECT_FALSE(in_file);
  if (installments != nullptr) *installments = count;
  return index;
}

TEST(IndexBuild, InstallmentsOfAnySizeHandOverTheWholeIndex) {
  ScratchDir dir;
  for (const char* name : {"bom", "cr_only", "declarations", "empty", "line_ends", "no_final_newline",
                           "unicode"}) {
    std::ifstream in(std::string(ADAPTER_TEST_DATA) + "/java/" + name + ".java", std::ios::binary);
    dir.write(std::string("cases/") + name + ".java", std::string(std::istreambuf_iterator<char>(in), {}));
  }
  for (int i = 0; i < 300; ++i) {
    dir.write("many/d" + std::to_string(i % 17) + "/F" + std::to_string(i) + ".java",
              "public class F" + std::to_string(i) + " {\n  void f() {\n  }\n}\n");
  }
  // Files large enough to come in parts: classes and methods mixed, only methods, CR LF line
  // ends and no final line feed.
  std::string mixed;
  std::string methods;
  std::string crlf;
  for (int i = 0; i < 3000; ++i) {
    mixed += "class C" + std::to_string(i) + " { void m" + std::to_string(i) + "() {\n";
    if (i % 7 == 0) mixed += "\n// comment only\n";
    methods += "    public int method" + std::to_string(i) + "(int a) {\n";
    crlf += "interface I" + std::to_string(i) + " {\r\n";
  }
  dir.write("large/Mixed.java", mixed);
  dir.write("large/Methods.java", methods);
  dir.write("large/Crlf.java", crlf + "enum Last {");
  const std::string root = dir.path().string();
  const std::string whole = index_json(built(root));
  ASSERT_GT(whole.size(), std::size_t{500} << 10);
  for (const std::size_t room : {SIZE_MAX, std::size_t{1} << 20, std::size_t{64} << 10,
                                 std::size_t{4} << 10, std::size_t{1}}) {
    SCOPED_TRACE(room);
    std::size_t installments = 0;
    Result<CollectedIndex> index = built_in_installments(root, room, &installments);
    ASSERT_TRUE(index) << index.error();
    EXPECT_EQ(index_json(*index), whole);
    if (room == SIZE_MAX) {
      EXPECT_EQ(installments, 1u);
    } else if (room <= (std::size_t{64} << 10)) {
      EXPECT_GT(installments, 5u);
    }
  }
}

TEST(IndexBuild, TheFirstInstallmentFailsOnAFilePastItsRoom) {
  // The larger tree is checked in several batches, the failure in the last.
  for (const int files_in_tree : {200, 9000}) {
    SCOPED_TRACE(files_in_tree);
    ScratchDir dir;
    for (int i = 0; i < files_in_tree; ++i) {
      dir.write("d" + std::to_string(i % 200) + "/A" + std::to_string(i) + ".java", "class A {}\n");
    }
    const std::string root = dir.path().string();
    const Result<SourceTree> tree = list_source_files(test_walk_root(root), test_worker_pool());
    ASSERT_TRUE(tree);
    const std::vector<SourceFile>& files = tree->files();
    dir.write(files.back().relative, "class A {}\n\xff");  // the last in walk order
    std::size_t handed = 0;
    TakingSink full_at_once([&](FilePart&&) {
      ++handed;
      return false;
    });
    Result<IndexBuild> build =
        build_static_index(test_walk_root(root), test_worker_pool(), 1, full_at_once);
    ASSERT_FALSE(build);
    EXPECT_EQ(build.error(), "stream did not contain valid UTF-8");
    EXPECT_LT(handed, 200u);
  }
}

// A file handed over in parts comes from one version of it: one that changes in any way before
// its last part, whatever the change, ends the build; the declarations of two versions mixed
// could be those of neither.
TEST(IndexBuild, ALaterInstallmentFailsWhenAFileInPartsChangesInAnyWay) {
  ScratchDir dir;
  std::string big;
  for (int i = 0; i < 2000; ++i) big += "class B" + std::to_string(i) + " {\n";
  dir.write("Big.java", big);
  for (int i = 0; i < 50; ++i) dir.write("d" + std::to_string(i) + "/A.java", "class A {}\n");
  const std::string root = dir.path().string();
  const Result<SourceTree> tree = list_source_files(test_walk_root(root), test_worker_pool());
  ASSERT_TRUE(tree);
  const std::vector<SourceFile>& files = tree->files();
  struct Case {
    std::string changed;  // the file, or "" for the last small one in walk order
    std::string content;
    std::string failure;
    bool by_rename = false;  // saved anew, as an editor does: another file in its place
  };
  std::string last_small;
  for (const SourceFile& file : files) {
    if (file.relative != "Big.java") last_small = file.relative;
  }
  std::string renamed = big;  // the same size, every line where it was, other names
  for (std::size_t at = renamed.find("class B"); at != std::string::npos;
       at = renamed.find("class B", at + 1)) {
    renamed[at + 6] = 'C';
  }
  const std::string changed = "file changed while its map was written: Big.java";
  // Big.java comes first, so that the small file is handed over after it.
  const Case cases[] = {
      // A file handed over whole later is read as it is then, and checked again.
      {last_small, "class A {}\n\xc3", "stream did not contain valid UTF-8"},
      {"Big.java", big.substr(0, big.size() / 2), changed},
      {"Big.java", big + "class More {\n", changed},
      {"Big.java", std::string(big.size(), 'x'), changed},
      {"Big.java", renamed, changed},
      {"Big.java", renamed, changed, true},
      {"Big.java", big, changed},  // the same bytes written again: it cannot be told apart
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changed);
    dir.write("Big.java", big);
    for (const SourceFile& file : files) {
      if (file.relative != "Big.java") dir.write(file.relative, "class A {}\n");
    }
    // Full after a hundred declarations; the change comes once Big.java is handed over in part.
    std::size_t taken = 0;
    bool big_open = false;
    std::size_t big_classes = 0;
    TakingSink full_soon([&](FilePart&& part) {
      if (part.path == "Big.java") {
        big_open = !part.closes;
        big_classes += part.classes.size();
      }
      taken += part.classes.size() + part.methods.size();
      return taken < 100;
    });
    Result<IndexBuild> build =
        build_static_index(test_walk_root(root), test_worker_pool(), 1, full_soon);
    ASSERT_TRUE(build) << build.error();
    Result<void> next;
    while (next && !big_open && !build->is_done()) {
      taken = 0;
      next = build->resume(1, full_soon);
    }
    ASSERT_TRUE(big_open);
    if (c.by_rename) {
      dir.write("Big.java.new", c.content);
      ASSERT_EQ(std::rename(dir.at("Big.java.new").c_str(), dir.at("Big.java").c_str()), 0);
    } else {
      dir.write(c.changed, c.content);
      // Written later than the file was read, by the file system's clock: a file system whose
      // clock ticks coarsely could give a write within the same tick the same stamp.
      struct stat written;
      ASSERT_EQ(::stat(dir.at(c.changed).c_str(), &written), 0);
      const timespec later[2] = {written.st_atim, {written.st_mtim.tv_sec + 1, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, dir.at(c.changed).c_str(), later, 0), 0);
    }
    while (next && !build->is_done()) {
      taken = 0;
      next = build->resume(1, full_soon);
    }
    if (c.failure.empty()) {
      ASSERT_TRUE(next) << next.error();
      EXPECT_EQ(big_classes, 2000u);
    } else {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error(), c.failure);
    }
  }
}

// A map waits for its client between installments, for as long as the client takes: it holds
// no descriptor meanwhile, and goes on below the same root or not at all.
TEST(IndexBuild, BetweenInstallmentsTheRootIsLetGoAndMustBeTheSameAfter) {
  const auto open_descriptors = [] {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
      ++count;
    }
    return count;
  };
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "kept");
    ScratchDir dir;
    for (int i = 0; i < 20; ++i)
      dir.write("tree/d" + std::to_string(i) + "/A.java", "class A {}\n");
    const std::string root = dir.at("tree");
    std::size_t taken = 0;
    TakingSink one_at_a_time([&](FilePart&&) { return ++taken % 2 != 0; });
    const std::size_t before = open_descriptors();
    Result<IndexBuild> build =
        build_static_index(test_walk_root(root), test_worker_pool(), 1, one_at_a_time);
    ASSERT_TRUE(build) << build.error();
    ASSERT_FALSE(build->is_done());
    EXPECT_EQ(open_descriptors(), before);
    if (replaced) {
      std::filesystem::rename(root, dir.at("moved"));
      dir.write("tree/d0/A.java", "class A {}\n");
    }
    Result<void> next;
    while (next && !build->is_done()) {
      next = build->resume(1, one_at_a_time);
      EXPECT_EQ(open_descriptors(), before);
    }
    if (replaced) {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error(),
                "root directory moved or replaced while its map was written: " + root);
    } else {
      ASSERT_TRUE(next) << next.error();
      EXPECT_EQ(taken, 20u);
    }
  }
}

}  // namespace
}  // namespace adapter
