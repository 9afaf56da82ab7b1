#include "client/map_fetch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/os_error.hpp"
#include "base/text.hpp"
#include "client/tool_errors.hpp"

namespace adapter {

namespace {

struct ListedName {
  std::string name;
  bool is_directory;
};

// A name the service's map reads: a `.java` extension exactly, and not the bare name ".java".
bool is_java_name(std::string_view name) { return name.size() > 5 && name.ends_with(".java"); }

// The subdirectories (links left out, as the map's walk leaves them) and the Java files (links
// to files included, as the map reads them) of a directory, in the order it lists them.
Result<std::vector<ListedName>> list_names(const std::string& directory) {
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return fail(os_error_text(errno));
  std::vector<ListedName> names;
  const int fd = ::dirfd(listing);
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared here and again at the end of each round, because the fstatat calls in between may set
  // it.
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    struct stat status {};
    // Some file systems do not report a type with the name, so it is looked up without following
    // links. If that lookup fails, the type stays unknown and the entry is left out.
    if (type == DT_UNKNOWN && ::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
      type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISLNK(status.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR) {
      names.push_back({std::string(name), true});
    } else if (is_java_name(name)) {
      // The second fstatat follows the link, so a dangling link or a link to a directory is not
      // taken for a file even if it is named like one.
      const bool is_file =
          type == DT_REG || (type == DT_LNK && ::fstatat(fd, entry->d_name, &status, 0) == 0 &&
                             S_ISREG(status.st_mode));
      if (is_file) names.push_back({std::string(name), false});
    }
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  const int error = errno;
  ::closedir(listing);
  if (error != 0) return fail(os_error_text(error));
  return names;
}

// How the bridge's reading of one answer fails when the answer passes its bound.
constexpr std::string_view k_answer_too_large = "the answer exceeds ";

class MapFetcher {
 public:
  MapFetcher(const CallSettings& settings, CallControl& control)
      : settings_(settings), control_(control) {}

  Result<RepoMap> fetch(const std::string& root) {
    map_.root = root;
    if (Result<void> mapped = map(root, true); !mapped) return std::move(mapped).failure();
    return std::move(map_);
  }

 private:
  // Maps `path` with one call, or, when its answer is larger than the bridge takes in one, each
  // of its entries with a call of its own: the declarations of four JDKs pass 256 MiB.
  Result<void> map(const std::string& path, bool is_root) {
    ++calls_;
    Result<ServiceAnswer> answer = call_service(settings_, repo_map_request(path), &control_);
    if (!answer) {
      if (answer.error().find(k_answer_too_large) == std::string::npos) {
        return fail(explain_call_failure(answer.error()));
      }
      return map_entries(path, answer.error());
    }
    if (!answer->is_ok()) {
      if (is_root) return fail(explain_service_error(*answer, path));
      map_.unmapped.push_back({to_lossy_utf8(path), answer->error_summary()});
      ++map_.unmapped_total;
      return {};
    }
    return add_map_part(map_, path, std::move(*answer));
  }

  Result<void> map_entries(const std::string& directory, const std::string& cause) {
    Result<std::vector<ListedName>> names = list_names(directory);
    if (!names || calls_ + names->size() > k_max_narrowing_calls) {
      return fail(explain_call_failure(cause) + " (the declarations below " + directory +
                  ", even when asked for directory by directory). Next: map a directory below "
                  "it.");
    }
    for (const ListedName& listed : *names) {
      const std::string path = join_map_path(directory, listed.name);
      if (!is_valid_utf8(listed.name)) {
        map_.unmapped.push_back(
            {to_lossy_utf8(path), "its name is not valid UTF-8, so no request can name it"});
        ++map_.unmapped_total;
        continue;
      }
      if (Result<void> mapped = map(path, false); !mapped) return mapped;
    }
    return {};
  }

  const CallSettings& settings_;
  CallControl& control_;
  RepoMap map_;
  std::size_t calls_ = 0;
};

}  // namespace

RequestEnvelope repo_map_request(const std::string& path) {
  JsonValue payload = JsonValue::object();
  payload.set("path", path);
  return make_call_request("code.declarations", std::move(payload));
}

Result<RepoMap> fetch_repo_map(const CallSettings& settings, const std::string& root,
                               CallControl& control) {
  MapFetcher fetcher(settings, control);
  return fetcher.fetch(root);
}

}  // namespace adapter
