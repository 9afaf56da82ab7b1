/*
 * Asks the service for a map of a root and, when the service reports that it could not read
 * something, works down the tree asking for the parts. Parts that succeed are merged into one
 * RepoMap under the original root; paths that do not are put in its `unmapped` list with a cause.
 * A call that gets no answer, or a part that cannot be added, ends the whole fetch.
 */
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

class MapFetcher {
 public:
  MapFetcher(const CallSettings& settings, CallControl& control, FileRecords records)
      : settings_(settings), control_(control), records_(records) {}

  // Meant for one use per object, since the finished map is moved out. A refusal that is not a
  // read failure is an error for the root, as there is nothing to gain from asking for its parts.
  Result<RepoMap> fetch(const std::string& root) {
    map_.root = root;
    Result<ServiceAnswer> answer = call(root);
    if (!answer) return explained(std::move(answer).error());
    std::string cause;
    if (answer->is_ok()) {
      if (Result<void> added = add_map_part(map_, root, std::move(*answer), records_); !added) {
        return std::move(added).failure();
      }
      return std::move(map_);
    }
    if (!is_read_failure(*answer, &cause)) return fail(explain_service_error(*answer, root));
    if (Result<void> narrowed = narrow(root, cause); !narrowed)
      return std::move(narrowed).failure();
    return std::move(map_);
  }

 private:
  static Failure explained(std::string failure) { return fail(explain_call_failure(failure)); }

  Result<ServiceAnswer> call(const std::string& path) {
    ++calls_;
    return call_service(settings_, repo_map_request(path), &control_);
  }

  // Maps the parts of a directory that the service refused for `cause`, each on its own.
  Result<void> narrow(const std::string& directory, const std::string& cause) {
    // With the budget used up, the directory is recorded as a whole and success is returned, so
    // the parts mapped so far are kept.
    if (calls_ >= k_max_narrowing_calls) {
      map_.unmapped.push_back({directory, true, cause + " (somewhere below it)"});
      return {};
    }
    Result<std::vector<ListedName>> names = list_names(directory);
    // On Linux error 20 is ENOTDIR, which opendir gives for a path that is not a directory. The
    // test reads the number out of the message, so it depends on the wording of os_error_text.
    if (!names) {
      // A root that is itself the file cannot be listed; otherwise the smallest directory known.
      const bool is_file = names.error().find("(os error 20)") != std::string::npos;
      map_.unmapped.push_back({directory, !is_file,
                               is_file ? cause
                                       : cause +
                                             " (somewhere below it; the bridge could not list "
                                             "it to narrow it down: " +
                                             names.error() + ")"});
      return {};
    }
    for (const ListedName& listed : *names) {
      const std::string path = join_map_path(directory, listed.name);
      // Tested before the call because the path travels as JSON text. The entry carries a lossy
      // form of the path for display, and a directory with such a name is not entered.
      if (!is_valid_utf8(listed.name)) {
        map_.unmapped.push_back({to_lossy_utf8(path), listed.is_directory,
                                 "its name is not valid UTF-8, so no request can name it"});
        continue;
      }
      Result<ServiceAnswer> answer = call(path);
      if (!answer) return explained(std::move(answer).error());
      std::string part_cause;
      if (answer->is_ok()) {
        if (Result<void> added = add_map_part(map_, path, std::move(*answer), records_); !added)
          return added;
      } else if (is_read_failure(*answer, &part_cause)) {
        if (listed.is_directory) {
          // Goes down with the cause given for this part, not the parent's. A directory that maps
          // as a whole needs no listing of its own.
          if (Result<void> narrowed = narrow(path, part_cause); !narrowed) return narrowed;
        } else {
          map_.unmapped.push_back({path, false, part_cause});
        }
      } else {
        // Unlike at the root, another kind of refusal costs only this part; its siblings are still
        // asked for.
        map_.unmapped.push_back({path, listed.is_directory, answer->error_summary()});
      }
    }
    return {};
  }

  // Settings and control are held by reference and must outlive the fetcher, which fetch_repo_map
  // ensures by keeping it local to one call.
  const CallSettings& settings_;
  CallControl& control_;
  FileRecords records_;
  RepoMap map_;
  std::size_t calls_ = 0;
};

}  // namespace

RequestEnvelope repo_map_request(const std::string& path) {
  JsonValue payload = JsonValue::object();
  payload.set("path", path);
  return make_call_request("repo.map", std::move(payload));
}

Result<RepoMap> fetch_repo_map(const CallSettings& settings, const std::string& root,
                               CallControl& control, FileRecords records) {
  MapFetcher fetcher(settings, control, records);
  return fetcher.fetch(root);
}

}  // namespace adapter
