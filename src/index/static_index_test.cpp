#include "index/static_index.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "files/index_sources.hpp"
#include "support/case_table.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_pool.hpp"

namespace adapter {
namespace {

using testing_support::test_worker_pool;

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using testing_support::ScratchDir;

std::string entries_json(const std::vector<MethodEntry>& entries) {
  std::string out = "[";
  for (const MethodEntry& entry : entries) {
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
std::string declarations_json(const Result<StaticIndex>& index) {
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

std::vector<std::string> paths_of(const StaticIndex& index) {
  std::vector<std::string> paths;
  for (const FileEntry& file : index.files) paths.push_back(file.path);
  return paths;
}

StaticIndex built(const std::string& root) {
  Result<StaticIndex> index = build_static_index(root, test_worker_pool());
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
    const Result<StaticIndex> index = build_static_index(file, test_worker_pool());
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
  const StaticIndex a = built(lf);
  const StaticIndex b = built(crlf);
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
  const StaticIndex index = built(dir.path().string());
  EXPECT_THAT(paths_of(index), UnorderedElementsAre("Plain.java", "..java", ".hidden.java",
                                                    "pkg.java/D.java", "caf\uFFFD/E.java"));
  EXPECT_EQ(index.language, "java");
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

  const StaticIndex missing = built(dir.at("missing\xff"));
  EXPECT_THAT(missing.files, IsEmpty());
  EXPECT_EQ(missing.root, dir.at("missing\uFFFD"));
  EXPECT_EQ(missing.language, "java");
  EXPECT_THAT(built("").files, IsEmpty());
  EXPECT_THAT(built(dir.at("notes.txt")).files, IsEmpty());

  // The root is followed when it is a link; a link below it to a directory is not descended,
  // while a link to a file is read.
  const StaticIndex linked = built(dir.at("root-link"));
  EXPECT_EQ(linked.root, dir.at("root-link"));
  EXPECT_THAT(paths_of(linked), UnorderedElementsAre("A.java", "sub/B.java", "Linked.java"));

  const StaticIndex file = built(dir.at("tree/Linked.java"));
  EXPECT_THAT(paths_of(file), ElementsAre(""));
}

TEST(BuildStaticIndex, FailsOnInvalidUtf8AnywhereWithNothingBuilt) {
  ScratchDir dir;
  for (int i = 0; i < 40; ++i) dir.write("d" + std::to_string(i) + "/A.java", "class A {}");
  dir.write("d17/deep/er/Bad.java", "class Bad {}\n// caf\xe9\n");
  Result<StaticIndex> index = build_static_index(dir.path().string(), test_worker_pool());
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error(), "stream did not contain valid UTF-8");
  // A file without declarations is checked all the same.
  ScratchDir other;
  other.write("A.java", "class A {}");
  other.write("Empty.java", "\xff");
  EXPECT_FALSE(build_static_index(other.path().string(), test_worker_pool()));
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
  const Result<SourceTree> tree = list_source_files(unconfined_walk_root(root), test_worker_pool());
  ASSERT_TRUE(tree) << tree.error();
  for (const SourceFile& file : tree->files()) {
    if (file.relative.ends_with("Mem.java")) expected = "Input/output error (os error 5)";
    if (file.relative.ends_with("Bad.java")) expected = "stream did not contain valid UTF-8";
    if (!expected.empty()) break;
  }
  for (int run = 0; run < 20; ++run) {
    Result<StaticIndex> index = build_static_index(root, test_worker_pool());
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error(), expected);
  }
  Result<StaticIndex> unreadable_root = build_static_index(dir.at("d21/Mem.java"), test_worker_pool());
  ASSERT_FALSE(unreadable_root);
  EXPECT_EQ(unreadable_root.error(), "Input/output error (os error 5)");
}

TEST(BuildStaticIndex, SkipsFifosWithoutWaitingForAWriter) {
  ScratchDir dir;
  dir.write("A.java", "class A {}");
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
  const StaticIndex index = built(file);
  ASSERT_EQ(index.files.size(), 1u);
  ASSERT_EQ(index.files[0].classes.size(), 1u);
  EXPECT_EQ(index.files[0].classes[0].name, "Big");
  EXPECT_EQ(index.files[0].classes[0].signature.size(), line.size());
  EXPECT_THAT(index.files[0].methods, IsEmpty());
}

}  // namespace
}  // namespace adapter
