// libFuzzer target for the patch engine. The input is one case-table row: search TAB replace TAB
// content (the rest, any bytes). The content is written to a scratch file, patched, and the files
// left behind are checked against a plain in-memory replacement written here: the count, the
// patched content, the backup, and for content that is not UTF-8 the fixed text with nothing
// written. No temporary file may remain after any patch.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "patch/search_replace.hpp"

namespace {

// Aborting is what makes libFuzzer report the input and save it. The precision argument of %.*
// bounds the print, since a string_view need not end in a null byte, and it has to be an int.
[[noreturn]] void finding(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// RFC 3629 by the table of well-formed byte sequences, independent of the service's decoder.
bool is_well_formed_utf8(std::string_view text) {
  // Unsigned, so that bytes from 0x80 up compare as 128 to 255 and not as negative numbers.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  // Tests the bound before it reads, so a sequence cut off by the end of the text is rejected
  // without a read past it.
  auto continuation = [&](const unsigned char* at, unsigned char low, unsigned char high) {
    return at < end && *at >= low && *at <= high;
  };
  while (p < end) {
    const unsigned char b = *p;
    if (b < 0x80) {
      p += 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      if (!continuation(p + 1, 0x80, 0xBF)) return false;
      p += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      // After E0 a second byte below A0 would be an overlong form: E0 80 80 would spell U+0000 in
      // three bytes. After ED one above 9F would be a surrogate: ED A0 80 is U+D800.
      const unsigned char low = b == 0xE0 ? 0xA0 : 0x80;
      const unsigned char high = b == 0xED ? 0x9F : 0xBF;
      if (!continuation(p + 1, low, high) || !continuation(p + 2, 0x80, 0xBF)) return false;
      p += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      // F0 needs at least 90, or the value would fit in three bytes; F4 allows at most 8F, since
      // F4 8F BF BF is U+10FFFF, the last code point.
      const unsigned char low = b == 0xF0 ? 0x90 : 0x80;
      const unsigned char high = b == 0xF4 ? 0x8F : 0xBF;
      if (!continuation(p + 1, low, high) || !continuation(p + 2, 0x80, 0xBF) ||
          !continuation(p + 3, 0x80, 0xBF)) {
        return false;
      }
      p += 4;
    } else {
      // Reached by a stray continuation byte (80 to BF), by C0 and C1, which could start only
      // overlong forms, and by F5 and above, which lie past U+10FFFF.
      return false;
    }
  }
  return true;
}

struct Reference {
  std::uint64_t count = 0;
  std::string patched;
};

// Replaces from left to right without overlap, and does not search the inserted text again. With
// content "aaa", search "aa" and replace "b", the match at 0 moves from to 2, no further match is
// found, and the rest "a" is appended: count 1, patched "ba". The search must not be empty, or
// from would stop advancing and the loop would not end.
Reference replace_all(std::string_view content, std::string_view search, std::string_view replace) {
  Reference reference;
  std::size_t from = 0;
  for (std::size_t at = content.find(search); at != std::string_view::npos;
       at = content.find(search, from)) {
    ++reference.count;
    reference.patched.append(content.substr(from, at - from)).append(replace);
    from = at + search.size();
  }
  reference.patched.append(content.substr(from));
  return reference;
}

// Made once per process; removed at exit (a finding leaves it for the reproducer to look at).
const std::string& scratch_directory() {
  static const std::string directory = [] {
    // Memory-backed when possible: every patch flushes its files and their directory.
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    // mkdtemp overwrites the six X characters in place, so after the call this string is the
    // directory's real name.
    std::string pattern = std::string(base) + "/apply-search-replace-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) finding("cannot make a scratch directory");
    return pattern;
  }();
  return directory;
}

std::string target_path() { return scratch_directory() + "/Main.java"; }
std::string backup_path() { return target_path() + ".tessmend.bak"; }

// rmdir takes only an empty directory, so both files have to go first.
void remove_scratch_directory() {
  ::unlink(backup_path().c_str());
  ::unlink(target_path().c_str());
  ::rmdir(scratch_directory().c_str());
}

void write_file(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) finding("cannot write the scratch file", path);
  // write may take fewer bytes than asked, so the view is cut from the front until nothing is
  // left. Empty content skips the loop and leaves an empty file.
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n <= 0) finding("cannot write the scratch file", path);
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

// Nothing when the file does not exist.
bool read_file(const std::string& path, std::string& content) {
  // Cleared first, so a missing file leaves no bytes of an earlier read in the caller's string.
  content.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char block[4096];
  for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;) {
    content.append(block, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

std::set<std::string> entries() {
  std::set<std::string> names;
  DIR* listing = ::opendir(scratch_directory().c_str());
  if (listing == nullptr) finding("cannot list the scratch directory");
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace(name);
  }
  ::closedir(listing);
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)scratch_directory();
  // Registered after the directory's static string has been built. Exit work runs in reverse
  // order, so the handler still finds that string alive.
  std::atexit(remove_scratch_directory);
  return 0;
}

// Each input is split, written to the target, patched by the engine, and then judged by what is on
// disk as well as by what the engine returned.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static adapter::PatchLocks locks;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t tab1 = input.find('\t');
  // Returning -1 tells libFuzzer to keep the input out of the corpus, so mutation stays with rows
  // that reach the engine.
  if (tab1 == std::string_view::npos) return -1;
  const std::size_t tab2 = input.find('\t', tab1 + 1);
  if (tab2 == std::string_view::npos) return -1;
  const std::string_view search = input.substr(0, tab1);
  const std::string_view replace = input.substr(tab1 + 1, tab2 - tab1 - 1);
  // Later tabs belong to the content. The row "a", TAB, "b", TAB, "cac" should give one
  // replacement and "cbc" on disk.
  const std::string_view content = input.substr(tab2 + 1);
  if (search.empty()) return -1;  // refused by the handler before the engine is called

  const std::string target = target_path();
  // The backup of the previous input is removed before the patch; otherwise it would pass for one
  // written by this run.
  const std::string backup = backup_path();
  ::unlink(backup.c_str());
  write_file(target, content);

  adapter::Result<adapter::PatchOutcome> outcome =
      adapter::apply_search_replace(locks, target, search, replace);
  std::string on_disk;
  if (!read_file(target, on_disk)) finding("the target is gone");
  std::string backed_up;
  // Both files are read before the outcome is looked at, so a refusal and a success are held
  // against the same evidence.
  const bool has_backup = read_file(backup, backed_up);

  // The content alone decides between refusal and success. Search and replace may hold any bytes
  // except a tab and are compared bytewise.
  if (!is_well_formed_utf8(content)) {
    if (outcome) finding("content that is not UTF-8 was patched");
    if (outcome.error() != "stream did not contain valid UTF-8") {
      finding("wrong text for content that is not UTF-8", outcome.error());
    }
    if (on_disk != content) finding("a refused patch changed the target");
    if (has_backup) finding("a refused patch wrote a backup");
  } else {
    if (!outcome) finding("a patch of UTF-8 content failed", outcome.error());
    const Reference reference = replace_all(content, search, replace);
    if (outcome->replacements != reference.count) finding("wrong count of replacements");
    if (outcome->target_file != target) finding("target_file is not the target as given");
    if (on_disk != reference.patched) finding("patched content differs from the reference");
    // With no match the reference equals the content, so the check above has already shown the
    // target unchanged; what is left is that no backup was named or made.
    if (reference.count == 0) {
      if (!outcome->backup_file.empty()) finding("a miss names a backup", outcome->backup_file);
      if (has_backup) finding("a miss wrote a backup");
    } else {
      if (outcome->backup_file != backup) finding("wrong backup_file", outcome->backup_file);
      if (!has_backup || backed_up != content) finding("the backup is not the previous content");
    }
  }
  // Listed after both branches, so refusals, misses and real patches are all checked for
  // leftovers. The backup's name is allowed here because the branches have already settled whether
  // it should exist.
  const std::set<std::string> left = entries();
  for (const std::string& name : left) {
    if (name != "Main.java" && name != "Main.java.tessmend.bak") finding("stray file", name);
  }
  return 0;
}
