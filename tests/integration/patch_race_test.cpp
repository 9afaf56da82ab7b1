#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/envelope_fixtures.hpp"
#include "support/loopback_client.hpp"
#include "support/scratch_dir.hpp"
#include "support/service_process.hpp"

namespace adapter::testing_support {
namespace {

namespace fs = std::filesystem;

// The two actions that write files, asked for the same replacement of the one occurrence of
// `search`; each case below must hold for both.
std::string edit_payload(std::string_view action, std::string_view target, std::string_view search,
                         std::string_view replace) {
  if (action == "patch.apply") {
    return R"({"target":)" + json_text(target) + R"(,"search_replace_blocks":[{"search":)" +
           json_text(search) + R"(,"replace":)" + json_text(replace) + "}]}";
  }
  return R"({"edits":[{"file":)" + json_text(target) + R"(,"search":)" + json_text(search) +
         R"(,"replace":)" + json_text(replace) + "}]}";
}

bool is_ok(std::string_view answer) {
  return answer.find(R"("status":"ok")") != std::string_view::npos;
}

// The refusal each action gives when another program kept changing the file.
bool is_changed_refusal(std::string_view answer) {
  return answer.find(R"("message":"patch apply failed: file changed during patch")") !=
             std::string_view::npos ||
         answer.find(R"("message":"edit failed: file changed while the edit was made")") !=
             std::string_view::npos;
}

void write_whole(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

std::string read_whole(const std::string& path) {
  std::string content;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  char block[8192];
  for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;) {
    content.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

class EditRace : public testing::TestWithParam<std::string_view> {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.start()) << service_.stderr_text(); }

  ScratchDir work_;
  ServiceProcess service_{ADAPTER_BINARY, ServiceOptions{.working_directory = work_.path()}};
};

// An editor saves the way editors do (a new file renamed over the old one) while a connection
// edits the same file in a loop; another program appends to a second file that a second
// connection edits. An edit may lose the race and be refused, but never a save: each save is
// still what the file holds until the next one (or an edit of it), and every appended line is in
// the file at the end.
TEST_P(EditRace, RenameSavesAndAppendsRacingEditsAreNeverLost) {
  const std::string_view action = GetParam();
  constexpr auto k_race = std::chrono::seconds(3);
  std::string filler;
  for (int i = 0; i < 200; ++i) filler += "  int field" + std::to_string(i) + ";\n";
  const std::string saved = work_.at("Saved.java");
  const std::string appended = work_.at("Appended.java");
  write_whole(saved, "save 0\nmark\n" + filler);
  std::string tokens;
  for (int i = 0; i < 5000; ++i) tokens += "<t" + std::to_string(i) + ">\n";
  write_whole(appended, tokens);

  std::atomic<bool> racing{true};
  int saves = 0;
  std::vector<int> lost_saves;
  std::atomic<int> saved_answers{0};
  std::thread saver([&] {
    const std::string scratch = work_.at("Saved.java.saving");
    for (int n = 1; racing.load(); ++n) {
      write_whole(scratch, "save " + std::to_string(n) + "\nmark\n" + filler);
      ASSERT_EQ(::rename(scratch.c_str(), saved.c_str()), 0) << std::strerror(errno);
      ++saves;
      // An edit that lost the race puts the save back at once; a lost save never comes back.
      const std::string mine = "save " + std::to_string(n) + "\n";
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
      while (!read_whole(saved).starts_with(mine)) {
        if (std::chrono::steady_clock::now() > deadline) {
          lost_saves.push_back(n);
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      // A pause until an edit has answered since, as for the appender below.
      const int answered = saved_answers.load();
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      while (racing.load() && saved_answers.load() < answered + 1 &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  });
  int appends = 0;
  std::atomic<int> edit_answers{0};
  std::thread appender([&] {
    while (racing.load()) {
      const int fd = ::open(appended.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(fd, 0) << std::strerror(errno);
      const std::string line = "appended " + std::to_string(appends) + "\n";
      EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      ::close(fd);
      // In bursts, each followed by a pause until one more edit has answered, so that an edit
      // (which code.edit refuses when the file changed) finds the file still now and then,
      // however slow a sanitizer makes the service.
      if (++appends % 20 == 0) {
        const int answered = edit_answers.load();
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (racing.load() && edit_answers.load() < answered + 2 &&
               std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
    }
  });

  std::mutex unexpected_mutex;
  std::vector<std::string> unexpected;
  const auto expect_ok_or_changed = [&](const std::string& answer) {
    if (is_ok(answer) || is_changed_refusal(answer)) return;
    std::lock_guard lock(unexpected_mutex);
    unexpected.push_back(answer);
  };
  int saved_edits = 0;
  std::vector<bool> token_edited;
  {
    std::jthread save_editor([&] {
      LoopbackClient client(service_.port());
      while (racing.load()) {
        ASSERT_TRUE(client.send(
            request_line(action, edit_payload(action, "Saved.java", "mark", "mark+")) + "\n"));
        const std::string answer = client.read_line(30s).value_or("<no answer>");
        saved_edits += is_ok(answer);
        saved_answers.fetch_add(1);
        expect_ok_or_changed(answer);
      }
    });
    std::jthread append_editor([&] {
      LoopbackClient client(service_.port());
      for (int i = 0; racing.load() && i < 5000; ++i) {
        const std::string token = "t" + std::to_string(i);
        ASSERT_TRUE(
            client.send(request_line(action, edit_payload(action, "Appended.java",
                                                          "<" + token + ">", "[" + token + "]")) +
                        "\n"));
        const std::string answer = client.read_line(30s).value_or("<no answer>");
        token_edited.push_back(is_ok(answer));
        edit_answers.fetch_add(1);
        expect_ok_or_changed(answer);
      }
    });
    std::this_thread::sleep_for(k_race);
    racing.store(false);
  }
  saver.join();
  appender.join();

  EXPECT_EQ(lost_saves, std::vector<int>{}) << "of " << saves << " saves";
  EXPECT_EQ(unexpected, std::vector<std::string>{});
  EXPECT_GT(saved_edits, 0);
  const std::string final_saved = read_whole(saved);
  EXPECT_TRUE(final_saved.starts_with("save " + std::to_string(saves) + "\nmark"));

  const std::string final_appended = read_whole(appended);
  std::vector<bool> line_found(static_cast<std::size_t>(appends), false);
  constexpr std::string_view k_appended = "appended ";
  for (std::size_t at = final_appended.find(k_appended); at != std::string::npos;
       at = final_appended.find(k_appended, at + 1)) {
    const std::size_t n = std::stoul(final_appended.substr(at + k_appended.size(), 12));
    if (n < line_found.size()) line_found[n] = true;
  }
  const auto lost_lines = std::count(line_found.begin(), line_found.end(), false);
  EXPECT_EQ(lost_lines, 0) << "of " << appends << " lines";
  int edited = 0;
  for (std::size_t i = 0; i < token_edited.size(); ++i) {
    const std::string token = "t" + std::to_string(i);
    SCOPED_TRACE(token);
    EXPECT_EQ(final_appended.find("[" + token + "]\n") != std::string::npos, token_edited[i]);
    edited += token_edited[i];
  }
  EXPECT_GT(edited, 0);
  RecordProperty("saves", saves);
  RecordProperty("saved_edits", saved_edits);
  RecordProperty("appends", appends);
  RecordProperty("appended_edits", edited);
}

// The service runs as another user, a member of the group that shares a repository, and edits
// a file that root owns there: the new file is the service's, but keeps the group and the mode,
// and so does the backup. A file of a group the service is no member of ends up in the
// service's own group instead, and the service says so once.
TEST_P(EditRace, AGroupSharedFileKeepsItsGroup) {
  const std::string_view action = GetParam();
  constexpr uid_t k_service_user = 65534;
  constexpr gid_t k_shared_group = 4242;
  constexpr gid_t k_other_group = 4343;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the service as another user";
  ScratchDir work;
  fs::permissions(work.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  const std::string repository = work.at("repo");
  fs::create_directory(repository);
  ASSERT_EQ(::chown(repository.c_str(), 0, k_shared_group), 0);
  // Not set-group-ID: a new file there takes the service's own group, unless it is given one.
  ASSERT_EQ(::chmod(repository.c_str(), 0775), 0);
  const std::string shared = work.write("repo/Shared.java", "old\n");
  ASSERT_EQ(::chown(shared.c_str(), 0, k_shared_group), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0664), 0);
  const std::string other = work.write("repo/Other.java", "old\n");
  ASSERT_EQ(::chown(other.c_str(), 0, k_other_group), 0);
  ASSERT_EQ(::chmod(other.c_str(), 0666), 0);

  ServiceProcess service(ADAPTER_BINARY,
                         ServiceOptions{.working_directory = repository,
                                        .credentials = ServiceOptions::Credentials{
                                            k_service_user, k_service_user, {k_shared_group}}});
  ASSERT_TRUE(service.start()) << service.stderr_text();
  LoopbackClient client(service.port());
  for (const char* name : {"Shared.java", "Other.java", "Other.java"}) {
    ASSERT_TRUE(client.send(request_line(action, edit_payload(action, name, "old", "new")) + "\n"));
    const std::string answer = client.read_line().value_or("<no answer>");
    EXPECT_TRUE(is_ok(answer)) << answer;
    ASSERT_TRUE(client.send(request_line(action, edit_payload(action, name, "new", "old")) + "\n"));
    EXPECT_TRUE(is_ok(client.read_line().value_or("<no answer>")));
  }
  struct Expected {
    std::string path;
    gid_t group;
  };
  for (const Expected& file :
       {Expected{shared, k_shared_group}, Expected{shared + ".tessmend.bak", k_shared_group},
        Expected{other, k_service_user}}) {
    SCOPED_TRACE(file.path);
    struct stat metadata {};
    ASSERT_EQ(::stat(file.path.c_str(), &metadata), 0) << std::strerror(errno);
    EXPECT_EQ(metadata.st_uid, k_service_user);
    EXPECT_EQ(metadata.st_gid, file.group);
    EXPECT_EQ(metadata.st_mode & 07777, file.path == other ? 0666u : 0664u);
  }
  EXPECT_EQ(read_whole(shared), "old\n");
  EXPECT_EQ(service.stderr_text(), std::string(action) +
                                       ": group not kept on Other.java: gid 4343: Operation not "
                                       "permitted (os error 1) (reported once)\n");
}

INSTANTIATE_TEST_SUITE_P(Actions, EditRace, testing::Values("patch.apply", "code.edit"),
                         [](const testing::TestParamInfo<std::string_view>& param) {
                           return param.param == "patch.apply" ? "PatchApply" : "CodeEdit";
                         });

}  // namespace
}  // namespace adapter::testing_support
