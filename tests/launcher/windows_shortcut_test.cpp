// The Windows setup's shell links, read back through the system's shell-link object, and the
// Windows build's answer where the window would open.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <vector>

#include "launcher/program.h"
#include "launcher/setup.h"
#include "launcher/shortcut.h"
#include "support/quiet_desktop.h"
#include "support/temp_folder.h"
#include "updates/common/errors.h"
#include "updates/disk/streams.h"
#include "updates/self_update/first_run.h"

namespace zm::app {
namespace {

namespace fs = std::filesystem;
using zm::test::TempFolder;

TEST(WindowsShortcutTest, BothLinksStartTheLauncherInItsFolderWithItsIcon) {
  // Shell links open wine's desktop, which would keep this program's output open after it ends.
  test::OpenDesktopQuietly();
  TempFolder root;
  const fs::path exe = root.Path() / "install" / "ZelvoMarun.exe";
  fs::create_directories(exe.parent_path());
  { FileOutputStream(exe).Close(); }
  const fs::path shortcuts = root.Path() / "shortcuts";

  Setup::MakeShortcuts(exe, "win-x64", shortcuts);

  for (const char* folder : {"Desktop", "Programs"}) {
    const fs::path link = shortcuts / folder / "Zelvo Marun.lnk";
    ASSERT_TRUE(fs::exists(link)) << folder;
    const Shortcut::Link read = Shortcut::Read(link);
    EXPECT_EQ(read.Target, exe) << folder;
    EXPECT_EQ(read.WorkingFolder, exe.parent_path()) << folder;
    EXPECT_EQ(read.Description, "Keeps the Zelvo Marun client up to date and starts it") << folder;
    EXPECT_EQ(read.IconFile, exe) << folder;
    EXPECT_EQ(read.IconIndex, 0) << folder;
  }
}

TEST(WindowsShortcutTest, ALinkThatCannotBeWrittenIsAnExternalCallError) {
  test::OpenDesktopQuietly();
  TempFolder root;
  const fs::path exe = root.Path() / "ZelvoMarun.exe";
  // The link's folder does not exist: IPersistFile::Save fails, and says so with its result.
  try {
    Shortcut::Save(root.Path() / "missing" / "Zelvo Marun.lnk", exe);
    ADD_FAILURE() << "the link was saved into a folder that is not there";
  } catch (const ExternalCallError& error) {
    EXPECT_LT(error.Code(), 0);
  }
}

TEST(WindowsProgramTest, TheBuildKnowsItsPlatformAndItsFolders) {
  EXPECT_EQ(Program::Platform, "win-x64");
  EXPECT_TRUE(FirstRun::DefaultFolder("win-x64").is_absolute());
  EXPECT_EQ(FirstRun::DefaultFolder("win-x64").filename(), "ZelvoMarun");
}

}  // namespace
}  // namespace zm::app

#endif  // _WIN32
