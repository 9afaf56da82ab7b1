#include "files/source_names.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace adapter {
namespace {

TEST(SourceNames, TheIndexTakesTheLowerCaseExtensionTheWarmupAnyCase) {
  struct Case {
    std::string_view name;
    bool index;
    bool warmup;
  };
  const Case cases[] = {
      {"A.java", true, true},
      {"A.JAVA", false, true},
      {"A.Java", false, true},
      {"A.jaVa", false, true},
      {"..java", true, true},  // the last dot is not the first character
      {".hidden.java", true, true},
      {"a.b.java", true, true},
      {".java", false, false},  // the only dot comes first: no extension
      {".JAVA", false, false},
      {"A.java.bak", false, false},  // only the text after the last dot counts
      {"java", false, false},
      {"A.jav", false, false},
      {"A.javax", false, false},
      {"A.", false, false},
      {"", false, false},
      {"A.j\xc3\xa1va", false, false},  // five bytes: no spelling of "java"
      {"A.\xca\x9ava", false, false},   // four bytes, two of them not ASCII
      {"A.\xff\xfe\xfd\xfc", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_index_source_name(c.name), c.index);
    EXPECT_EQ(is_warmup_source_name(c.name), c.warmup);
  }
}

}  // namespace
}  // namespace adapter
