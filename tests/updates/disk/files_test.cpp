/*
 * Tests the Files helpers for kinds, lengths, folder creation, removal, renames and copies against
 * a temporary folder that SetUp fills with a file, a folder and four symbolic links. Cases that
 * need a link are passed over when the drive could not make them. Failures are caught through
 * Raised, and most checks hold that an error's message begins with the path it concerns followed
 * by ": ".
 */
#include "updates/disk/files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "updates/common/errors.h"
#include "updates/platform/files.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using Files::Kind;
using Files::Links;

// A folder with one of each kind of entry. Links are made where the drive has them; cases that
// need one are passed over elsewhere.
class FilesTest : public ::testing::Test {
 protected:
  // Each test gets a fresh folder holding "file" (five bytes) and "folder/inner". The links are
  // made with relative targets: one to the file, one to the folder, one to a name that does not
  // exist, and one to itself.
  void SetUp() override {
    temp_.Write("file", "12345");
    temp_.Write("folder/inner", "x");
    // A system may take a link and keep something else (Windows without the right to make them).
    links_ = Sys::MakeLink("file", temp_ / "link-to-file") == 0 && Sys::MakeLink("folder", temp_ / "link-to-folder") == 0 &&
             Sys::MakeLink("nothing", temp_ / "dangling") == 0 && Sys::MakeLink("loop", temp_ / "loop") == 0 &&
             Files::KindOf(temp_ / "link-to-file") == Kind::Link && Files::LinkTarget(temp_ / "dangling") == "nothing";
  }

  test::TempFolder temp_;
  // links_ is true only if all four links were made and they read back as links with their
  // targets. Otherwise every case marked as needing a link is skipped.
  bool links_ = false;
};

// The message of what `act` raises, or none when it raises nothing.
std::optional<std::string> Raised(const std::function<void()>& act) {
  // Only IoError and AccessDeniedError are caught, so any other exception leaves the test as a
  // failure of its own.
  try {
    act();
  } catch (const IoError& error) {
    return error.what();
  } catch (const AccessDeniedError& error) {
    return error.what();
  }
  return std::nullopt;
}

// Each path is checked three ways against the same expected kind and length. With links kept, a
// link is reported as a link and has no length. With links followed, it is what it points at.
TEST_F(FilesTest, KindsAndLengthsSayWhatIsThereWithAndWithoutLinks) {
  struct Case {
    const char* intent;
    const char* path;
    Links links;
    Kind kind;
    std::optional<int64_t> length;
    bool link = false;
  };
  const std::vector<Case> cases = {
      {"a file", "file", Links::Kept, Kind::File, 5},
      {"a folder has no length", "folder", Links::Kept, Kind::Folder, std::nullopt},
      {"nothing", "missing", Links::Kept, Kind::Missing, std::nullopt},
      {"below a file: nothing", "file/below", Links::Followed, Kind::Missing, std::nullopt},
      {"a link kept is no file", "link-to-file", Links::Kept, Kind::Link, std::nullopt, true},
      {"a link followed is its file", "link-to-file", Links::Followed, Kind::File, 5, true},
      {"a link followed to a folder", "link-to-folder", Links::Followed, Kind::Folder, std::nullopt, true},
      {"a dangling link kept is there", "dangling", Links::Kept, Kind::Link, std::nullopt, true},
      {"a dangling link followed leads nowhere", "dangling", Links::Followed, Kind::Missing, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    if (c.link && !links_) continue;
    const fs::path path = temp_ / c.path;
    EXPECT_EQ(Files::VisibleKind(path, c.links), c.kind);
    // A length is given only for a regular file. Folders, missing entries and kept links all give
    // none.
    EXPECT_EQ(Files::RegularFileLength(path, c.links), c.length);
    EXPECT_EQ(Files::VisibleRegularFileLength(path, c.links), c.length);
  }
}

// A link pointing to itself cannot be resolved. The plain length query raises for it, while the
// Visible forms treat it as missing and give no length.
TEST_F(FilesTest, WhatCannotBeLookedAtRaisesUnlessAskedVisibly) {
  if (!links_) GTEST_SKIP() << "no symbolic links on this drive";
  const fs::path loop = temp_ / "loop";
  const std::optional<std::string> raised = Raised([&] { Files::RegularFileLength(loop, Links::Followed); });
  ASSERT_TRUE(raised) << "a loop of links is no missing file";
  // rfind with a start position of 0 only matches at the beginning, so a result of 0 means the
  // message begins with the loop's path and ": ".
  EXPECT_EQ(raised->rfind(loop.string() + ": ", 0), 0u) << *raised;
  EXPECT_EQ(Files::VisibleRegularFileLength(loop, Links::Followed), std::nullopt);
  EXPECT_EQ(Files::VisibleKind(loop, Links::Followed), Kind::Missing);
}

TEST_F(FilesTest, CreateFoldersMakesWhatIsMissingAndRefusesWhatStandsInTheWay) {
  struct Case {
    const char* intent;
    const char* path;
    Links links;
    bool raises;
    bool link = false;
    // For a dangling link with links kept, the error names the link itself, the level where
    // creation stopped. With links followed, it names the full path asked for.
    const char* named = nullptr;  // the path that the error names, when not the one asked for
  };
  const std::vector<Case> cases = {
      {"several levels at once", "a/b/c", Links::Kept, false},
      {"a folder already there", "folder", Links::Kept, false},
      {"a file in the place", "file", Links::Kept, true},
      {"a file in the place, links followed", "file", Links::Followed, true},
      {"a file on the way", "file/below", Links::Followed, true},
      {"a link to a folder, kept: no folder of its own", "link-to-folder", Links::Kept, true, true},
      {"a link to a folder, followed: that folder", "link-to-folder", Links::Followed, false, true},
      {"a new folder through a link", "link-to-folder/new/deeper", Links::Followed, false, true},
      {"below a dangling link, kept: the level that failed", "dangling/x", Links::Kept, true, true, "dangling"},
      {"below a dangling link, followed: the folder asked for", "dangling/x", Links::Followed, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    if (c.link && !links_) continue;
    const fs::path path = temp_ / c.path;
    const std::optional<std::string> raised = Raised([&] { Files::CreateFolders(path, c.links); });
    if (c.raises) {
      ASSERT_TRUE(raised);
      const fs::path named = c.named != nullptr ? temp_ / c.named : path;
      EXPECT_EQ(raised->rfind(named.string() + ": ", 0), 0u) << *raised;
    } else {
      EXPECT_EQ(raised, std::nullopt);
      // Success is judged with links followed, so a folder reached through link-to-folder also
      // counts as made.
      EXPECT_EQ(Files::VisibleKind(path, Links::Followed), Kind::Folder);
    }
  }
}

TEST_F(FilesTest, RemoveFileTakesAFileALinkOrAnEmptyFolderAndPassesOverNothing) {
  // An empty folder is needed to show that RemoveFile takes one. SetUp makes only the folder that
  // holds "inner".
  fs::create_directory(temp_ / "empty");
  struct Case {
    const char* intent;
    const char* path;
    bool raises;
    bool link = false;
  };
  const std::vector<Case> cases = {
      {"a file", "file", false},
      {"an empty folder", "empty", false},
      {"nothing there", "missing", false},
      {"a folder with something in it", "folder", true},
      {"a link, not what it names", "link-to-folder", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    if (c.link && !links_) continue;
    const fs::path path = temp_ / c.path;
    const std::optional<std::string> raised = Raised([&] { Files::RemoveFile(path); });
    if (c.raises) {
      ASSERT_TRUE(raised);
      EXPECT_EQ(raised->rfind(path.string() + ": ", 0), 0u) << *raised;
      // A refused removal must leave the entry where it was.
      EXPECT_TRUE(Files::Present(path));
    } else {
      EXPECT_EQ(raised, std::nullopt);
      EXPECT_FALSE(Files::Present(path));
    }
  }
  // Removing link-to-folder took away only the link. The folder it names still holds its file.
  EXPECT_EQ(Files::KindOf(temp_ / "folder" / "inner"), Kind::File) << "a link's folder stays";
}

TEST_F(FilesTest, RenamesCopiesAndTreesDoTheirWork) {
  // Rename replaces the existing folder/inner. The length of 5 proves the moved content is that of
  // "file".
  Files::Rename(temp_ / "file", temp_ / "folder" / "inner");
  EXPECT_EQ(Files::RegularFileLength(temp_ / "folder" / "inner"), 5) << "a rename replaces";
  EXPECT_FALSE(Files::Present(temp_ / "file"));

  Files::RenameNoReplace(temp_ / "folder" / "inner", temp_ / "moved");
  EXPECT_EQ(Files::RegularFileLength(temp_ / "moved"), 5);

  // The target first holds longer content. A length of 5 after the copy shows that the old content
  // was replaced, not kept past the new end.
  const fs::path copy = temp_.Write("copy", "an older and longer content");
  Files::CopyFile(temp_ / "moved", copy);
  EXPECT_EQ(Files::RegularFileLength(copy), 5) << "the copy replaces what was there";

  Files::RemoveTree(temp_ / "folder");
  // The second call finds nothing to remove and must not raise.
  Files::RemoveTree(temp_ / "folder");
  EXPECT_FALSE(Files::Present(temp_ / "folder")) << "a tree goes, and a missing one is passed over";
}

TEST_F(FilesTest, FailuresNameTheirPaths) {
  const fs::path file = temp_ / "file";
  const fs::path missing = temp_ / "missing";
  const fs::path other = temp_ / "other";
  struct Case {
    const char* intent;
    std::function<void()> act;
    std::string named;
  };
  // Rename failures name both paths joined by " -> ". A failed copy names only the path at fault:
  // the missing source, or the destination folder that stands in the way.
  const std::vector<Case> cases = {
      {"a rename of nothing", [&] { Files::Rename(missing, other); }, missing.string() + " -> " + other.string()},
      {"a rename that would replace", [&] { Files::RenameNoReplace(file, temp_ / "folder" / "inner"); },
       file.string() + " -> " + (temp_ / "folder" / "inner").string()},
      {"a copy of nothing", [&] { Files::CopyFile(missing, other); }, missing.string()},
      {"a copy into a folder", [&] { Files::CopyFile(file, temp_ / "folder"); }, (temp_ / "folder").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    const std::optional<std::string> raised = Raised(c.act);
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->rfind(c.named + ": ", 0), 0u) << *raised;
  }
  // After both failed copies, "other" must not exist.
  EXPECT_FALSE(Files::Present(other)) << "a failed copy makes nothing";
  // The refused RenameNoReplace leaves "file" in place with its five bytes.
  EXPECT_EQ(Files::RegularFileLength(file), 5) << "a refused rename keeps both";
}

}  // namespace
}  // namespace zm
