/*
 * Creates a uniquely named directory under the system's temporary one and deletes the whole tree
 * in the destructor. The other methods resolve their argument against path_, so callers should
 * pass relative paths: an absolute one would replace path_ when joined.
 */
#include "support/scratch_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace adapter::testing_support {

ScratchDir::ScratchDir() {
  // mkdtemp overwrites the X characters in place with the name it chose, so the string has to be
  // writable.
  std::string pattern = (std::filesystem::temp_directory_path() / "adapter-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The overload with an error code is used because an exception must not leave a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::at(std::string_view relative) const { return (path_ / relative).string(); }

std::string ScratchDir::write(std::string_view relative, std::string_view content) const {
  const std::filesystem::path file = path_ / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return file.string();
}

std::string ScratchDir::read(std::string_view relative) const {
  std::ifstream in(path_ / relative, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool ScratchDir::exists(std::string_view relative) const {
  std::error_code ignored;
  // The link itself is examined, so a symbolic link whose target is missing still exists.
  return std::filesystem::symlink_status(path_ / relative, ignored).type() !=
         std::filesystem::file_type::not_found;
}

}  // namespace adapter::testing_support
