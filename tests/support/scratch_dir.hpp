#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace adapter::testing_support {

// A fresh directory per test, removed with everything in it when the test ends.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `relative` inside the directory, as text.
  std::string at(std::string_view relative) const;
  // Writes `content` to `relative` (parent directories created); returns its path as text.
  std::string write(std::string_view relative, std::string_view content) const;
  // The whole content of `relative`; empty when it cannot be read.
  std::string read(std::string_view relative) const;
  bool exists(std::string_view relative) const;

 private:
  std::filesystem::path path_;
};

}  // namespace adapter::testing_support
