/*
 * Tests FilesInUseException: its message gives the count with singular wording for one file, names
 * at most three sorted names, adds an ellipsis when more remain, and Files() returns the sorted
 * list.
 */
#include "updates/errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zm {
namespace {

TEST(FilesInUseExceptionTest, MessageCountsAndNamesTheFirstThreeSorted) {
  struct Case {
    const char* intent;
    std::vector<std::string> files;
    const char* message;
  };
  const Case cases[] = {
      {"one file: singular", {"a.pak"}, "1 file is in use by another program and could not be checked (a.pak); close it and repair again"},
      {"two files sorted", {"b", "a"}, "2 files are in use by another program and could not be checked (a, b); close it and repair again"},
      {"five files: three and an ellipsis", {"e", "d", "c", "b", "a"},
       "5 files are in use by another program and could not be checked (a, b, c, …); close it and repair again"},
  };
  for (const auto& c : cases) {
    FilesInUseException error(c.files);
    EXPECT_EQ(std::string(error.what()), c.message) << c.intent;
    // Checking Files() itself shows the stored list is sorted, not only the names in the message.
    EXPECT_TRUE(std::is_sorted(error.Files().begin(), error.Files().end())) << c.intent;
  }
}

}  // namespace
}  // namespace zm
