/*
 * Drives the real service over loopback with a root list in its environment, and compares answers
 * and files on disk to see where path confinement applies. The fixture builds one directory that
 * is listed and one that is not, joined by a symbolic link, then starts the service. Each test
 * gets its own directories and process, so a patch or warm-up in one test cannot affect another.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/envelope_fixtures.hpp"
#include "support/loopback_client.hpp"
#include "support/scratch_dir.hpp"
#include "support/service_process.hpp"

namespace adapter::testing_support {
namespace {

namespace fs = std::filesystem;

// The message must echo the path as the request spelled it: a refused link is named by its own
// path, not by the file it points to.
std::string refused(const std::string& path) {
  return error_line(R"({"code":"COMMON_BAD_REQUEST","message":"path outside VEXA_ADAPTER_ROOTS: )" +
                    path + R"(","retryable":false,"node":"Adapter","details":{}})");
}

std::string patch_payload(const std::string& target) {
  // Each fixture file holds "old" once, so a patch that is let through reports one replacement.
  return R"({"target":")" + target + R"(","search_replace_blocks":[{"search":"old","replace":"new"}]})";
}

// With VEXA_ADAPTER_ROOTS set, paths that resolve outside the listed directories are refused
// before any file is read or written; inside them everything works as usual.
class ConfinedService : public testing::Test {
 protected:
  void SetUp() override {
    inside_.write("src/Main.java", "class Main { old }");
    outside_.write("Secret.java", "class Secret { old }");
    // The link's own path lies under the allowed root and only its target is outside, so comparing
    // path prefixes without resolving links would let it through.
    fs::create_symlink(outside_.at("Secret.java"), inside_.path() / "src/Link.java");
    ASSERT_TRUE(service_.start()) << service_.stderr_text();
  }

  std::string ask(std::string_view action, const std::string& payload) {
    LoopbackClient client(service_.port());
    EXPECT_TRUE(client.send(request_line(action, payload) + "\n"));
    return client.read_line().value_or("<no answer>");
  }

  ScratchDir inside_;
  ScratchDir outside_;
  // inside_ must stay declared above service_, because its path is read in this initializer. The
  // list is separated by colons, and its first entry does not exist, which must not keep the
  // second from counting.
  ServiceProcess service_{ADAPTER_BINARY,
                          ServiceOptions{.environment = {{"VEXA_ADAPTER_ROOTS",
                                                          "/no/such:" + inside_.path().string()}}}};
};

TEST_F(ConfinedService, RefusesPathsOutsideTheRootsAndTouchesNothing) {
  const std::string secret = outside_.at("Secret.java");
  EXPECT_EQ(ask("patch.apply", patch_payload(secret)), refused(secret));
  const std::string link = inside_.at("src/Link.java");
  EXPECT_EQ(ask("patch.apply", patch_payload(link)), refused(link));
  EXPECT_EQ(outside_.read("Secret.java"), "class Secret { old }");
  // A leftover backup would show that the patch had begun before the path was refused.
  EXPECT_FALSE(fs::exists(inside_.path() / "src/Link.java.tessmend.bak"));

  EXPECT_EQ(ask("system.warmup", R"({"path":")" + outside_.path().string() + R"("})"),
            refused(outside_.path().string()));
  // A refused warm-up is no warm-up: the gate stays closed.
  EXPECT_EQ(ask("graph.calls", R"({"symbol":"Main"})"), precondition_line("graph.calls"));
}

TEST_F(ConfinedService, MapsAndLookupsLeaveOutLinksThatLeadOutside) {
  const std::string root = inside_.path().string();
  EXPECT_EQ(ask("repo.map", R"({"path":")" + outside_.path().string() + R"("})"),
            refused(outside_.path().string()));
  EXPECT_EQ(ask("repo.map", R"({"path":")" + root + R"("})"),
            ok_line(R"({"files":[{"classes":[{"line":1,"name":"Main","signature":"class Main )"
                    R"({ old }"}],"methods":[],"path":"src/Main.java"}],"language":"java",)"
                    R"("root":")" + root + R"("})"));
  // The warm-up lists no file behind a link that leads outside either.
  const std::string warmup = ask("system.warmup", R"({"path":")" + root + R"("})");
  // The closing bracket right after Main.java is part of the match, so a second changed file such
  // as Link.java would fail it.
  EXPECT_NE(warmup.find(R"("changed_files":[")" + root + R"(/src/Main.java"],)"),
            std::string::npos)
      << warmup;
  // This needs the warm-up above, since a closed gate would answer with the precondition error
  // instead. Secret is declared only behind the link, so finding it would mean the link was
  // followed.
  EXPECT_EQ(ask("symbol.lookup.static", R"({"path":")" + root + R"(","symbol":"Secret"})"),
            error_line(R"({"code":"VEXA_SYMBOL_NOT_FOUND","message":"symbol not found",)"
                       R"("retryable":false,"node":"Analyze","details":{"symbol":"Secret"}})"));
}

TEST_F(ConfinedService, ServesPathsInsideTheRoots) {
  const std::string main = inside_.at("src/Main.java");
  // The backup's name is the full target path with a suffix added, which puts it beside the
  // patched file.
  EXPECT_EQ(ask("patch.apply", patch_payload(main)),
            ok_line(R"({"backup_file":")" + main + R"(.tessmend.bak","replacements":1,)"
                    R"("target_file":")" + main + R"("})"));
  EXPECT_EQ(inside_.read("src/Main.java"), "class Main { new }");
  const std::string answer =
      ask("system.warmup", R"({"path":")" + inside_.path().string() + R"("})");
  EXPECT_NE(answer.find(R"("status":"ok")"), std::string::npos) << answer;
}

}  // namespace
}  // namespace adapter::testing_support
