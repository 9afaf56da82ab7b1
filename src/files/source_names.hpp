#pragma once

#include <string_view>

// The files of a repository as the engines see them: which names are Java sources, and the
// walks that find them. Uses base only; knows nothing of requests, answers or sockets.

namespace adapter {

// Two rules say which names are Java sources, and both are what clients already depend on: a
// warm-up's changed list and a map are answers, so neither rule may move towards the other.
// Under both, the extension is the text after the last dot, and a name whose only dot is its
// first character (".java") has none.

// The index's rule: the extension is "java" byte for byte. Narrower than the warm-up's
// (is_warmup_source_name): Foo.JAVA is listed as changed by a warm-up, yet never mapped.
bool is_index_source_name(std::string_view name);

// The warm-up's rule: the extension is "java" in any ASCII case. Wider than the index's
// (is_index_source_name), which reads only the lower-case spelling.
bool is_warmup_source_name(std::string_view name);

}  // namespace adapter
