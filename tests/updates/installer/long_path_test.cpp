// A client folder so deep that the paths a journal forms pass the system's limit: the journal is
// refused before it is written, and the folder stays as it was.

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "support/client_release.h"
#include "support/folder_snapshot.h"
#include "support/temp_folder.h"
#include "updates/common/errors.h"
#include "updates/installer/client_layout.h"
#include "updates/installer/installer.h"
#include "updates/installer/path_limit.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using test::FileSpec;
using test::FileSpecs;

// A folder below `root` whose absolute path is exactly `length` characters long.
fs::path FolderOfLength(const fs::path& root, std::size_t length) {
  fs::path folder = fs::absolute(root);
  // Long steps first, then one that ends exactly: never a gap of one, which only a separator
  // would fill.
  while (folder.native().size() < length) {
    const std::size_t gap = length - folder.native().size();
    folder /= std::string(gap > 101 ? 50 : gap - 1, 'd');
  }
  fs::create_directories(folder);
  return folder;
}

TEST(LongPathTest, ARollbackWhoseAsidePassesTheLimitIsRefusedBeforeItsJournal) {
  test::TempFolder temp;
  const std::string long_name(40, 'n');
  // The update's staging ("/.zm/staging/2.0/files/", 23 characters) fits with 2 to spare; the
  // rollback's aside folder ("/.zm/staging/rolled-back-2.0/", 29) does not.
  const std::size_t file_limit = PathLimit::FileLimit();
  const fs::path folder = FolderOfLength(temp.Path(), file_limit - 2 - 23 - long_name.size());
  const FileSpecs a = {{"a.txt", FileSpec::File("one")}};
  const FileSpecs b = {{"a.txt", FileSpec::File("two")}, {long_name, FileSpec::File("deep")}};

  Installer installer(nullptr, "linux-x64");
  for (const auto& [version, files] : {std::pair{"1.0", a}, std::pair{"2.0", b}}) {
    UpdatePlan plan = test::PlanFor(version, 1, Installer::ReadInstalled(folder), files);
    test::Stage(folder, plan, files);
    installer.Apply(folder, plan);
  }
  const test::TreeSnapshot before = test::SnapshotTree(folder, {{".zm"}, false});

  const fs::path aside = ClientLayout::StagingRoot(folder) / "rolled-back-2.0" / long_name;
  try {
    installer.Rollback(folder);
    FAIL() << "rolled back";
  } catch (const UpdateRefusedException& refused) {
    EXPECT_EQ(refused.what(), aside.string() + ": a path of " + std::to_string(aside.native().size()) +
                                  " characters; this system takes at most " + std::to_string(file_limit) +
                                  "; install into a folder with a shorter path");
  }
  EXPECT_FALSE(fs::exists(ClientLayout::JournalPath(folder))) << "no journal is left to replay";
  EXPECT_EQ(test::DescribeDifferences(before, test::SnapshotTree(folder, {{".zm"}, false})), "");
  EXPECT_EQ(Installer::ReadInstalled(folder)->Version(), "2.0");
  EXPECT_EQ(Installer::RollbackTarget(folder), "1.0") << "the backup is still there";
}

}  // namespace
}  // namespace zm
