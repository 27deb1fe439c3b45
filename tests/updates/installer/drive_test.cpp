// The engine on the drives players install on, as real file systems: exFAT and FAT32 (names
// compared without regard to case, no links, no modes) and NTFS through ntfs-3g (links, no modes,
// names compared by case), each an image mounted through its FUSE driver (skipped, saying why,
// where it cannot be mounted). The Windows build runs the cases that matter there in its own
// temporary folder, which Windows (and wine) compare without regard to case.
//
// Every run is a whole update as the console makes it: the check, the download from a folder
// source, the apply, all under the folder lock after recovery.

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/client_release.h"
#include "support/drive_image.h"
#include "support/folder_snapshot.h"
#include "support/folder_source.h"
#include "support/release_publisher.h"
#include "support/temp_folder.h"
#include "support/test_signing.h"
#include "updates/common/errors.h"
#include "updates/installer/client_layout.h"
#include "updates/installer/engine.h"
#include "updates/installer/folder_lock.h"
#include "updates/installer/installer.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using test::DriveKind;
using test::FileSpec;
using test::FileSpecs;

// Where a case runs: a drive image on Linux, the temporary folder on Windows.
struct Where {
  const char* name;
  DriveKind kind;
};

#ifdef _WIN32
const Where kWhere[] = {{"WindowsFolder", DriveKind::Ntfs}};
#else
const Where kWhere[] = {{"ExFat", DriveKind::ExFat}, {"Fat32", DriveKind::Fat32}, {"Ntfs", DriveKind::Ntfs}};
#endif

using test::Contents;
using test::ContentsOf;

class DriveTest : public ::testing::TestWithParam<Where> {
 protected:
  void SetUp() override {
#ifdef _WIN32
    folder_ = temp_ / "client";
#else
    image_ = std::make_unique<test::DriveImage>(GetParam().kind, temp_.Path());
    if (!image_->Mounted()) GTEST_SKIP() << image_->Why();
    folder_ = image_->Root() / "client";
#endif
  }

  // Publishes a release and makes it the channel's.
  void Publish(const std::string& version, const FileSpecs& files) {
    publisher_.Publish({.version = version, .files = files});
    publisher_.WriteChannel({.version = version, .serial = ++serial_});
  }

  // One run of the console's update with a new installer (a new run), which stays as last_.
  void Update() {
    last_ = std::make_unique<Installer>(source_, "linux-x64", test::TestReleaseKeys());
    Installer& installer = *last_;
    FolderLock lock = FolderLock::Take(folder_);
    installer.Recover(folder_);
    const UpdatePlan plan = installer.CheckAsync(folder_, {});
    if (plan.UpToDate || plan.Skipped) return;
    installer.DownloadAsync(folder_, plan, {}, {});
    installer.Apply(folder_, plan);
  }

  std::string Rollback() { return Installer(source_, "linux-x64", test::TestReleaseKeys()).Rollback(folder_); }
  std::vector<std::string> Repair() { return Installer(source_, "linux-x64", test::TestReleaseKeys()).RepairAsync(folder_, {}, {}); }

  Contents Client() const { return ContentsOf(test::SnapshotTree(folder_, {{".zm"}, false})); }
  bool JournalLeft() const { return fs::exists(ClientLayout::JournalPath(folder_)); }

  DriveTraits Traits() {
    FolderLock lock = FolderLock::Take(folder_);
    Installer installer(source_, "linux-x64", test::TestReleaseKeys());
    return EngineOf(installer).Drive(folder_);
  }

  test::TempFolder temp_;
  std::unique_ptr<test::DriveImage> image_;
  fs::path folder_;
  test::ReleasePublisher publisher_{temp_ / "server"};
  std::shared_ptr<IReleaseSource> source_ = std::make_shared<test::FolderSource>(publisher_.Root());
  int64_t serial_ = 0;
  std::unique_ptr<Installer> last_;
};

TEST_P(DriveTest, TheProbeSeesWhatTheDriveKeeps) {
  const DriveTraits traits = Traits();
#ifdef _WIN32
  EXPECT_TRUE(traits.caseInsensitive);
  EXPECT_FALSE(traits.modes);
  EXPECT_TRUE(traits.mappedWrites);
#else
  const bool fat = GetParam().kind != DriveKind::Ntfs;
  // fusefat refuses the reservation of a mapped file's blocks (no fallocate, and the C library's
  // emulation, a write into each block, is refused past the file's end): no mapped writes there.
  const bool mapped = GetParam().kind != DriveKind::Fat32;
  EXPECT_EQ(traits, (DriveTraits{.caseInsensitive = fat, .symlinks = !fat, .modes = false, .mappedWrites = mapped}));
#endif
  EXPECT_EQ(test::SnapshotTree(Installer::StatePath(folder_)).size(), 1u) << "only the lock stays";
}

TEST_P(DriveTest, InstallUpdateRepairTwiceAndRollBack) {
  const FileSpecs a = {{"bin/game", FileSpec::Exec("game 1")},
                       {"data/a.txt", FileSpec::File("a 1")},
                       {"data/b.txt", FileSpec::File("b")}};
  const FileSpecs b = {{"bin/game", FileSpec::Exec("game 2")},
                       {"data/a.txt", FileSpec::File("a 2")},
                       {"data/c.txt", FileSpec::File("c")},
                       {"tool", FileSpec::Exec("tool")}};
  Publish("2026.1.1.1", a);
  Update();
  EXPECT_EQ(Client(), ContentsOf(a));
  Publish("2026.1.1.2", b);
  Update();
  EXPECT_EQ(Client(), ContentsOf(b));
  EXPECT_FALSE(JournalLeft());

  // Modes the drive does not keep are no damage: only the file changed by hand comes back, and a
  // second repair finds nothing.
  std::ofstream(folder_ / "data" / "c.txt", std::ios::binary | std::ios::trunc) << "damaged";
  EXPECT_EQ(Repair(), std::vector<std::string>{"data/c.txt"});
  EXPECT_EQ(Repair(), std::vector<std::string>{});
  EXPECT_EQ(Client(), ContentsOf(b));

  EXPECT_EQ(Rollback(), "2026.1.1.1");
  EXPECT_EQ(Client(), ContentsOf(a));
  EXPECT_EQ(Repair(), std::vector<std::string>{});
}

// Release A spells a folder and files one way, release B another way that differs only by case.
// Where the drive takes the two for one name, each run must end with exactly the release's
// bytes under the release's spelling; a drive that tells them apart simply holds other files.
TEST_P(DriveTest, ACaseOnlyRenameOfFilesAndFoldersEndsInTheNewSpellingAndRollsBack) {
  const FileSpecs a = {{"Tex/A.txt", FileSpec::File("A's bytes")},
                       {"Tex/Same.txt", FileSpec::File("same")},
                       {"README.TXT", FileSpec::File("read me 1")},
                       {"bin/Game", FileSpec::File("game")}};
  const FileSpecs b = {{"tex/a.txt", FileSpec::File("B's bytes")},
                       {"tex/same.txt", FileSpec::File("same")},
                       {"readme.txt", FileSpec::File("read me 2")},
                       {"bin/game", FileSpec::File("game")}};
  Publish("2026.1.1.1", a);
  Update();
  ASSERT_EQ(Client(), ContentsOf(a));
  Publish("2026.1.1.2", b);
  Update();
  EXPECT_EQ(Client(), ContentsOf(b));
  EXPECT_FALSE(JournalLeft());
  EXPECT_EQ(Repair(), std::vector<std::string>{});

  EXPECT_EQ(Rollback(), "2026.1.1.1");
  EXPECT_EQ(Client(), ContentsOf(a));
  EXPECT_EQ(Repair(), std::vector<std::string>{});
  EXPECT_EQ(Repair(), std::vector<std::string>{});

  // And forward again to a third release in B's spelling.
  Publish("2026.1.1.3", b);
  Update();
  EXPECT_EQ(Client(), ContentsOf(b));
}

TEST_P(DriveTest, AReleaseWithLinksIsRefusedBeforeAnythingChangesWhereTheDriveHasNone) {
  if (Traits().symlinks) GTEST_SKIP() << "this drive holds symbolic links";
  const FileSpecs a = {{"lib/x.so", FileSpec::File("x 1")}, {"data/a.txt", FileSpec::File("a")}};
  const FileSpecs linked = {{"lib/x.so", FileSpec::File("x 2")},
                            {"lib/current", FileSpec::Link("x.so")},
                            {"lib/previous", FileSpec::Link("x.so")},
                            {"data/a.txt", FileSpec::File("a 2")}};
  const FileSpecs c = {{"lib/x.so", FileSpec::File("x 3")}, {"data/a.txt", FileSpec::File("a 3")}};
  Publish("2026.1.1.1", a);
  Update();
  Publish("2026.1.1.2", linked);
  try {
    Update();
    ADD_FAILURE() << "the release with links was installed";
  } catch (const UpdateRefusedException& refused) {
    EXPECT_EQ(std::string(refused.what()), folder_.string() +
                                               ": this drive cannot hold symbolic links, and release 2026.1.1.2 has one"
                                               " at lib/current");
  }
  EXPECT_EQ(Client(), ContentsOf(a));
  EXPECT_FALSE(JournalLeft());
  EXPECT_FALSE(fs::exists(ClientLayout::StagingRoot(folder_) / "2026.1.1.2")) << "nothing was downloaded";

  Publish("2026.1.1.3", c);
  Update();
  EXPECT_EQ(Client(), ContentsOf(c));
}

// Incompressible bytes of the given size.
std::string Noise(std::size_t size, unsigned seed) {
  std::string text(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& c : text) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state >> 24);
  }
  return text;
}

// A patch update takes the route the probe picked for the drive (decoded into a mapping of the
// staged file where mapped writes land, in memory where they do not), and either way the new
// bytes are on the drive: the apply takes them, a new run's repair finds nothing to do, and the
// update after it patches the patched file again.
TEST_P(DriveTest, APatchUpdateLandsByTheRouteTheProbePicks) {
  const bool mapped = Traits().mappedWrites;
  std::string data = Noise(3 << 20, 1);
  const FileSpecs a = {{"bin/game", FileSpec::Exec("game 1")}, {"data/big.pak", FileSpec::File(data)}};
  Publish("2026.1.1.1", a);
  Update();
  ASSERT_EQ(Client(), ContentsOf(a));
  for (const char* version : {"2026.1.1.2", "2026.1.1.3"}) {
    SCOPED_TRACE(version);
    for (int run = 0; run < 8; ++run) data.replace(data.size() / 8 * run + 1000, 5000, Noise(5000, 10 + run));
    data += Noise(100000, 20);
    const FileSpecs b = {{"bin/game", FileSpec::Exec("game 1")}, {"data/big.pak", FileSpec::File(data)}};
    Publish(version, b);
    Update();
    EXPECT_EQ(EngineOf(*last_).Patched(), 1);
    EXPECT_EQ(EngineOf(*last_).PatchedInPlace(), mapped ? 1 : 0);
    EXPECT_EQ(Client(), ContentsOf(b));
    EXPECT_FALSE(JournalLeft());
    EXPECT_EQ(Repair(), std::vector<std::string>{});
  }
#ifndef _WIN32
  if (GetParam().kind == DriveKind::Fat32) EXPECT_FALSE(mapped) << "fusefat keeps no mapped writes";
  else EXPECT_TRUE(mapped) << "the driver keeps mapped writes";
#endif
}

INSTANTIATE_TEST_SUITE_P(Drives, DriveTest, ::testing::ValuesIn(kWhere),
                         [](const ::testing::TestParamInfo<Where>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zm
