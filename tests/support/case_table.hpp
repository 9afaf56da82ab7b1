#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace adapter::testing_support {

// The lines of a case-table file under the test data directory, split at LF only: rows hold
// raw CR, NUL and invalid UTF-8 on purpose.
inline std::vector<std::string> read_table_lines(const std::string& name) {
  std::ifstream file(std::string(ADAPTER_TEST_DATA) + "/" + name, std::ios::binary);
  std::string bytes;
  char block[4096];
  while (file.read(block, sizeof block) || file.gcount() > 0) {
    bytes.append(block, static_cast<std::size_t>(file.gcount()));
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf = bytes.find('\n'); lf != std::string::npos; lf = bytes.find('\n', start)) {
    lines.push_back(bytes.substr(start, lf - start));
    start = lf + 1;
  }
  if (start < bytes.size()) lines.push_back(bytes.substr(start));
  return lines;
}

}  // namespace adapter::testing_support
