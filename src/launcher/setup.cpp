/*
 * Runs the first-run setup. OnStart and FromConsole both ask FirstRun::Plan what to do with the
 * launcher at hand. Carry then either installs a copy or takes the already installed executable,
 * and MakeShortcuts makes shell links on win-x64 or an icon and desktop entry on other platforms.
 * OnStart hands over to the installed executable through SelfUpdate::StartInstead and reports each
 * listed error type on standard error, while FromConsole reports through Headless::Say and lets
 * errors through. The Linux files go through WriteIfChanged, which MemoryStream feeds with
 * embedded bytes or generated text.
 */
#include "launcher/setup.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "launcher/headless.h"
#include "launcher/program.h"
#include "launcher/resources.h"
#include "launcher/shortcut.h"
#include "updates/common/errors.h"
#include "updates/disk/atomic_file.h"
#include "updates/platform/files.h"
#include "updates/platform/user_folders.h"
#include "updates/self_update/self_update.h"

namespace fs = std::filesystem;

namespace zm::app::Setup {
namespace {

// Must match the file name the build gives the 256-pixel PNG among the embedded resources, because
// Resources::Find compares names exactly.
constexpr std::string_view kIconResource = "zmicon-256.png";

// Bytes in memory read as a stream; the bytes must outlive it.
class MemoryStream final : public InputStream {
 public:
  explicit MemoryStream(ByteView bytes) : bytes_(bytes) {}
  // Copies as much as fits from the current position and advances it. position_ never passes the
  // size, so the subtraction cannot wrap, and 0 means the end. For example, 10 bytes read through
  // a 4-byte buffer give 4, 4, 2 and then 0.
  std::size_t Read(std::span<uint8_t> buffer) override {
    const std::size_t count = std::min(buffer.size(), bytes_.size() - position_);
    if (count > 0) std::memcpy(buffer.data(), bytes_.data() + position_, count);
    position_ += count;
    return count;
  }

 private:
  ByteView bytes_;
  std::size_t position_ = 0;
};

// create_directories reports no error for a folder that already exists, so only a real failure
// throws. Permission errors become AccessDeniedError and every other error becomes IoError, each
// naming the folder.
void CreateFolders(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (!error) return;
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
    throw AccessDeniedError(folder.string() + ": " + error.message());
  throw IoError(folder.string() + ": " + error.message());
}

std::string Message(const std::exception& error) {
  return std::string("Zelvo Marun could not be installed.\n\n") + error.what();
}

}  // namespace

// Plans with force off. RunHere lets the caller go on with its normal start. Any other plan
// installs or finds the launcher, makes its shortcuts and starts it in place of this process, and
// the process ends with ExitCode::Done if StartInstead returns. Only the listed error types are
// caught, all reported the same way; any other exception reaches the caller.
std::optional<int> OnStart(const fs::path& launcher) {
  const std::string platform(Program::Platform);
  try {
    const fs::path here = launcher.parent_path();
    const fs::path target = FirstRun::DefaultFolder(platform);
    const FirstRunPlan plan = FirstRun::Plan(here, target, platform, Program::Version(), &AskVersion, false);
    if (plan.Action == FirstRunAction::RunHere) return std::nullopt;
    const fs::path exe = Carry(here, plan, platform, std::nullopt);
    SelfUpdate::StartInstead(exe, {}, "ZM_LAUNCHER_INSTALLED", "1", true);
    return ExitCode::Done;
  } catch (const IoError& error) {
    Tell(Message(error));
  } catch (const AccessDeniedError& error) {
    Tell(Message(error));
  } catch (const InvalidOperationError& error) {
    Tell(Message(error));
  } catch (const InvalidDataError& error) {
    Tell(Message(error));
  } catch (const ExternalCallError& error) {
    Tell(Message(error));
  } catch (const ProcessStartError& error) {
    Tell(Message(error));
  } catch (const ArgumentError& error) {
    // A control character in a path: the desktop entry cannot name it.
    Tell(Message(error));
  }
  return ExitCode::Failed;
}

// Plans with force on, takes the target from --root when it is given, and catches nothing. For
// RunHere the shortcuts point at this launcher, which is then the one reported.
int FromConsole(const fs::path& launcher, const std::optional<std::string>& root,
                const std::optional<fs::path>& shortcuts) {
  const std::string platform(Program::Platform);
  const fs::path here = launcher.parent_path();
  const fs::path target = root ? Sys::PathOf(*root) : FirstRun::DefaultFolder(platform);
  const FirstRunPlan plan = FirstRun::Plan(here, target, platform, Program::Version(), &AskVersion, true);
  Headless::Say(plan.Folder.string() + ": " + plan.Reason);
  fs::path installed = launcher;
  if (plan.Action == FirstRunAction::RunHere)
    MakeShortcuts(launcher, platform, shortcuts);
  else
    installed = Carry(here, plan, platform, shortcuts);
  Headless::Say("installed launcher: " + installed.string());
  return ExitCode::Done;
}

std::optional<std::string> AskVersion(const fs::path& exe) {
  return FirstRun::AskVersion(exe, std::chrono::seconds(20));
}

// For Install, FirstRun::Install copies the launcher into plan.Folder and returns the new path.
// For any other action nothing is copied, and the path is plan.Folder joined with the platform's
// executable name. Shortcuts are made in both cases.
fs::path Carry(const fs::path& here, const FirstRunPlan& plan, std::string_view platform,
               const std::optional<fs::path>& shortcuts) {
  const fs::path exe = plan.Action == FirstRunAction::Install
                           ? FirstRun::Install(here, plan.Folder, platform)
                           : plan.Folder / SelfUpdate::ExecutableName(platform);
  MakeShortcuts(exe, platform, shortcuts);
  return exe;
}

fs::path ShortcutRoot(const std::optional<fs::path>& shortcuts) {
  if (shortcuts) return *shortcuts;
  // The per-user install folder sits in the same ~/.local/share; its parent is the root.
  return FirstRun::DefaultFolder("linux-x64").parent_path();
}

// Only win-x64 takes the shell-link branch, and that branch throws on a non-Windows build. Every
// other platform string takes the Linux path, where each parent folder is created before its file
// and the icon is written before the desktop entry that names it.
void MakeShortcuts(const fs::path& exe, std::string_view platform, const std::optional<fs::path>& shortcuts) {
  if (platform == "win-x64") {
#ifdef _WIN32
    const fs::path folders[2] = {
        shortcuts ? *shortcuts / "Desktop" : Sys::UserFolderPath(Sys::UserFolder::Desktop),
        shortcuts ? *shortcuts / "Programs" : Sys::UserFolderPath(Sys::UserFolder::Programs)};
    for (const fs::path& folder : folders) {
      if (folder.empty()) continue;  // the system has no such folder for this user
      CreateFolders(folder);
      const fs::path link = folder / "Zelvo Marun.lnk";
      Shortcut::Save(link, exe);
      Headless::Say("shortcut: " + link.string());
    }
    return;
#else
    throw InvalidOperationError("this build makes no Windows shortcuts");
#endif
  }
  const fs::path root = ShortcutRoot(shortcuts);
  // hicolor/256x256/apps is the freedesktop icon theme's place for a 256-pixel application icon.
  const fs::path icon = root / "icons" / "hicolor" / "256x256" / "apps" / "zelvomarun.png";
  const fs::path entry = root / "applications" / "zelvomarun.desktop";

  CreateFolders(icon.parent_path());
  const std::optional<ByteView> picture = Resources::Find(kIconResource);
  if (!picture) throw InvalidOperationError("the launcher has no icon inside");
  MemoryStream picture_stream(*picture);
  WriteIfChanged(icon, picture_stream);

  CreateFolders(entry.parent_path());
  const std::string text = FirstRun::DesktopEntry(exe, icon);
  // MemoryStream reads straight from text, so text must outlive the WriteIfChanged call below.
  MemoryStream entry_stream(AsBytes(text));
  WriteIfChanged(entry, entry_stream);
  Headless::Say("menu entry: " + entry.string());
}

// Reads the whole stream first, since both the comparison and the write need all of it. The size
// check avoids reading a file whose length already differs. If a file-system query fails, error is
// set and the file is rewritten. Equal bytes return early.
void WriteIfChanged(const fs::path& path, InputStream& content) {
  const zm::Bytes wanted = ReadAll(content);
  std::error_code error;
  if (fs::is_regular_file(path, error) && fs::file_size(path, error) == wanted.size() && !error) {
    if (std::optional<zm::Bytes> present = ReadFileIfExists(path); present && *present == wanted) return;
  }
  WriteFileAtomic(path, wanted);
}

// stdout is flushed first so that earlier output appears before the message when both streams
// share a terminal.
void Tell(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace zm::app::Setup
