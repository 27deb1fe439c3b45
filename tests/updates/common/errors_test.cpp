/*
 * Checks the message that FilesInUseException builds from a list of file names, and checks that
 * MessageOf returns an error's whole text. Each test walks a table of cases and tags every failure
 * with the case's intent.
 */
#include "updates/common/errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zm {
namespace {

// The count in the message covers every file, but only the first three names in sorted order are
// listed. With more than three, an ellipsis follows them, so the five-file case shows "a, b, c,
// …".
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
    // The files are given in reverse order, so the list kept by the exception must have been
    // sorted by its constructor and not merely stored.
    EXPECT_TRUE(std::is_sorted(error.Files().begin(), error.Files().end())) << c.intent;
  }
}

TEST(ErrorTest, TheWholeMessageSurvivesANulInIt) {
  // Built by joining std::string pieces, because a string literal would end at the NUL. The quoted
  // message keeps every byte after it.
  const std::string quoted = std::string("refused path \"a") + '\0' + "b\": it has control characters";
  struct Case {
    const char* intent;
    std::function<void()> raise;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an error of the system's own", [&] { throw InvalidDataError(quoted); }, quoted},
      {"one derived further", [&] { throw HttpStatusException(quoted, 404); }, quoted},
      {"any other error: what it says", [] { throw std::runtime_error("plain"); }, "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    try {
      c.raise();
      ADD_FAILURE() << "nothing raised";
    } catch (const std::exception& error) {
      // A comparison through what() would stop at the NUL. The test holds MessageOf to the full
      // text for the system's own errors, and to what() for a plain std::runtime_error.
      EXPECT_EQ(MessageOf(error), c.message);
    }
  }
}

}  // namespace
}  // namespace zm
