// The console launcher on a full disk: the install root on a small tmpfs in a mount namespace of
// the test's own (root only; skipped elsewhere). A disk that fills during the download, or just
// before the apply, must end the run with a "failed: " line that names the lack of space, keep
// the installed release complete, and let the next run with space finish the update.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "launcher/console_runs.h"
#include "support/folder_snapshot.h"
#include "support/nginx_server.h"
#include "support/test_signing.h"
#include "updates/installer/client_layout.h"
#include "updates/installer/installer.h"
#include "updates/network/http_source.h"

namespace zm::app {
namespace {

namespace fs = std::filesystem;
using test::FileSpec;
using namespace test_console;
using testing::Contains;
using testing::HasSubstr;

constexpr const char* kOld = "2026.1.1.1";
constexpr const char* kNew = "2026.2.1.1";
constexpr const char* kMiddle = "2026.1.2.1";

// Incompressible, so that the object on the server is as large as the file.
std::string Noise(std::size_t size, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>(rng());
  return text;
}

class FullDiskTest : public ConsoleRuns {
 protected:
  void SetUp() override {
    ZM_SKIP_WITHOUT_NGINX();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    // A mount namespace of this process alone (the test runs single-threaded up to here).
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
    fs::create_directories(Root());
    if (!Mount("size=6m", 0)) GTEST_SKIP() << "no tmpfs: " << std::strerror(errno);
    mounted_ = true;

    Release(kOld, 1, {{"zelvomarun", Client(0)}, {"data/a.txt", FileSpec::File("alpha")}});
    nginx_ = std::make_unique<test::NginxServer>(publisher_.Root());
    url_ = nginx_->BaseUrl();
    Processes::CapturedRun install = Run({"--headless", "--no-start", "--no-self-update"});
    ASSERT_EQ(install.Exit->Code, 0) << install.Output;
    old_tree_ = Tree();
  }

  ~FullDiskTest() override {
    if (mounted_) ::umount2(Root().c_str(), MNT_DETACH);
  }

  bool Mount(const std::string& size, unsigned long flags) {
    return ::mount("zm-full-disk", Root().c_str(), "tmpfs", flags, size.c_str()) == 0;
  }
  test::TreeSnapshot Tree() const { return test::SnapshotTree(ClientFolder(), {{".zm"}, false}); }
  std::string Installed() const {
    std::optional<InstalledState> state = Installer::ReadInstalled(ClientFolder());
    return state ? state->Version() : "nothing";
  }

  // The failed run left the old release, or a journal that the next start finishes; the next
  // run (with space) installs the new one.
  void ExpectFailedForSpaceThenFinished(const Processes::CapturedRun& full, const FileSpec& big,
                                        const std::string& old_version = kOld) {
    EXPECT_EQ(full.Exit->Code, 1) << full.Output;
    std::printf("the full disk's run said: %s\n", Said(full.Output).back().c_str());
    EXPECT_THAT(Said(full.Output), Contains(HasSubstr("No space left on device"))) << full.Output;
    EXPECT_THAT(Said(full.Output).back(), testing::StartsWith("failed: ")) << full.Output;
    if (!fs::exists(ClientLayout::JournalPath(ClientFolder()))) {
      EXPECT_EQ(Installed(), old_version);
      EXPECT_EQ(Tree(), old_tree_) << test::DescribeDifferences(old_tree_, Tree());
    }

    Processes::CapturedRun next = Run({"--headless", "--no-start", "--no-self-update"});
    EXPECT_EQ(next.Exit->Code, 0) << next.Output;
    EXPECT_EQ(Installed(), kNew);
    EXPECT_EQ(ReadText(ClientFolder() / "big.bin"), big.content);
    EXPECT_FALSE(fs::exists(ClientLayout::JournalPath(ClientFolder())));
  }

  bool mounted_ = false;
  std::unique_ptr<test::NginxServer> nginx_;
  test::TreeSnapshot old_tree_;
};

TEST_F(FullDiskTest, ADiskThatFillsDuringTheDownloadKeepsTheInstalledRelease) {
  // A small object that unpacks to more than the 6 MiB disk holds: the staging write fails (a
  // part file that fills the disk fails the same way, after the source's retries).
  const FileSpec big = FileSpec::File(std::string(8 << 20, 'z'));
  Release(kNew, 2, {{"zelvomarun", Client(0)}, {"data/a.txt", FileSpec::File("beta")}, {"big.bin", big}}, {kOld});

  Processes::CapturedRun full = Run({"--headless", "--no-start", "--no-self-update"});

  ASSERT_TRUE(Mount("size=64m", MS_REMOUNT)) << std::strerror(errno);
  ExpectFailedForSpaceThenFinished(full, big);
}

TEST_F(FullDiskTest, APatchedFileThatDoesNotFitFailsBeforeItsFirstByte) {
  // The patch is decoded into a mapping of the staged file (tmpfs keeps mapped writes): its space
  // is taken before the decode, so the lack of it is an error of the run, not a fault (SIGBUS) of
  // the process, and the reserved file does not stay to keep the disk full.
  const std::string installed = Noise(2 << 20);
  Release(kMiddle, 2,
          {{"zelvomarun", Client(0)}, {"data/a.txt", FileSpec::File("alpha")}, {"big.bin", FileSpec::File(installed)}},
          {kOld});
  Processes::CapturedRun middle = Run({"--headless", "--no-start", "--no-self-update"});
  ASSERT_EQ(middle.Exit->Code, 0) << middle.Output;
  old_tree_ = Tree();
  // 2 MiB installed leave less than the 5 MiB the output needs; the patch (the new bytes are
  // zeros) takes a few kilobytes, so it is the staged file's reservation that finds no room.
  const FileSpec big = FileSpec::File(installed + std::string(3 << 20, '\0'));
  Release(kNew, 3, {{"zelvomarun", Client(0)}, {"data/a.txt", FileSpec::File("alpha")}, {"big.bin", big}}, {kMiddle});

  Processes::CapturedRun full = Run({"--headless", "--no-start", "--no-self-update"});
  const fs::path staged = ClientLayout::StagingRoot(ClientFolder()) / kNew / "files" / "big.bin";
  EXPECT_THAT(Said(full.Output).back(), HasSubstr(staged.string() + ": No space left on device")) << full.Output;
  EXPECT_FALSE(fs::exists(staged)) << "the reserved staged file stayed";

  ASSERT_TRUE(Mount("size=64m", MS_REMOUNT)) << std::strerror(errno);
  ExpectFailedForSpaceThenFinished(full, big, kMiddle);
}

TEST_F(FullDiskTest, ADiskThatFillsBeforeTheApplyKeepsTheInstalledRelease) {
  const FileSpec big = FileSpec::File(Noise(1 << 20));  // fits, staged and downloaded
  Release(kNew, 2, {{"zelvomarun", Client(0)}, {"data/a.txt", FileSpec::File("beta")}, {"big.bin", big}}, {kOld});

  // An earlier run staged and verified the whole release and ended there; then a ballast file
  // took all the space that was left. The launcher finds the staged files good and goes on to
  // the apply, which has no room for its backup and journal.
  {
    Installer installer(std::make_shared<HttpSource>(url_), Platform(), test::TestReleaseKeys());
    const UpdatePlan plan = installer.CheckAsync(ClientFolder(), {});
    installer.DownloadAsync(ClientFolder(), plan, {}, {});
  }
  ASSERT_TRUE(fs::exists(ClientLayout::StagingRoot(ClientFolder()) / kNew));
  const fs::path ballast = Root() / "ballast";
  {
    const int fd = ::open(ballast.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct statvfs free_space {};
    ::statvfs(Root().c_str(), &free_space);
    (void)::fallocate(fd, 0, 0, static_cast<off_t>(free_space.f_bavail * free_space.f_frsize));
    const std::string block(4096, 'b');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }

  Processes::CapturedRun full = Run({"--headless", "--no-start", "--no-self-update"});
  fs::remove(ballast);

  ExpectFailedForSpaceThenFinished(full, big);
}

}  // namespace
}  // namespace zm::app
