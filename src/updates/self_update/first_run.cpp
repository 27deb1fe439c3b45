/*
 * Decides and carries out a launcher's first start. Plan normalises the target to a full path and
 * keeps the launcher where it runs when that is already the target or a launcher folder of its
 * own. Otherwise it checks the target with Problem, asks any installed executable for its version
 * through the caller's callback, and compares file lengths and SHA-256 only when both versions are
 * equal. Install stages copies in a setup folder under the target's work folder and hands them to
 * SelfUpdate::Apply. DesktopEntry escapes the executable path in layers for the Linux desktop
 * entry.
 */
#include "updates/self_update/first_run.h"

#include <cstdlib>
#include <system_error>

#include "updates/common/errors.h"
#include "updates/disk/files.h"
#include "updates/documents/versions.h"
#include "updates/platform/process.h"
#include "updates/platform/system_errors.h"
#include "updates/platform/user_folders.h"
#include "updates/security/hashing.h"
#include "updates/self_update/self_update.h"

namespace zm::FirstRun {
namespace fs = std::filesystem;

namespace {

// Only this exact name takes the Windows install folder; every other platform string gets the
// Linux layout.
constexpr std::string_view kWindows = "win-x64";
constexpr std::string_view kDisplayName = "Zelvo Marun";
// Install clears this staging folder both before and after use.
constexpr std::string_view kSetupFolderName = "setup";

// Hands the error value and the failing path to ThrowErrno, so filesystem failures surface as the
// engine's own errors.
[[noreturn]] void Fail(const fs::path& path, const std::error_code& error) {
  ThrowErrno(path.string(), error.value());
}

// Absolute and lexically normal, without trailing separators (the root keeps its own).
fs::path FullPath(const fs::path& path) {
  // The error_code overload keeps std::filesystem_error out; a failure is routed through Fail
  // instead.
  std::error_code error;
  fs::path full = fs::absolute(path, error);
  if (error) Fail(path, error);
  std::string text = full.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

// The first-run checks take an entry that cannot be looked at as absent, and a linked file as the
// file.
bool IsFile(const fs::path& path) { return Files::VisibleKind(path, Files::Links::Followed) == Files::Kind::File; }

// Treats space and the bytes 0x09 to 0x0D (tab, line feed, vertical tab, form feed, carriage
// return) as white space, so a trailing line feed in a child's output is dropped.
std::string_view Trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// C0 controls, DEL, and the C1 controls U+0080 to U+009F (C2 80 to C2 9F in UTF-8).
bool HasControlCharacter(std::string_view text) {
  // Works on bytes, not decoded characters: 0xC2 followed by 0x80 to 0x9F is a C1 control, while a
  // 0xC2 at the very end is not counted.
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

// Pure choice on the platform string: for "win-x64" only local_app_data is used and home is
// ignored; any other name uses only home.
fs::path DefaultFolder(std::string_view platform, const fs::path& home, const fs::path& local_app_data) {
  if (platform == kWindows) return local_app_data / "ZelvoMarun";
  return home / ".local" / "share" / "zelvomarun";
}

// Looks up just the folder the platform needs and passes an empty path for the other, which the
// pure overload ignores.
fs::path DefaultFolder(std::string_view platform) {
  if (platform == kWindows) {
    const fs::path data = Sys::UserFolderPath(Sys::UserFolder::LocalAppData);
    if (data.empty()) throw InvalidOperationError("the user has no local application data folder");
    return DefaultFolder(platform, {}, data);
  }
  const fs::path home = Sys::UserFolderPath(Sys::UserFolder::Home);
  if (home.empty()) throw InvalidOperationError("the user has no home folder");
  return DefaultFolder(platform, home, {});
}

// Missing, SameFiles and Install all walk this list, so a name added here becomes required,
// compared and copied.
std::vector<std::string> LauncherFiles(std::string_view platform) {
  // On every platform one executable: the Windows window is drawn with the system's own API, and
  // no library lies beside it.
  return {SelfUpdate::ExecutableName(platform)};
}

// Either FullPath call may raise through Fail when the path cannot be made absolute.
bool SameFolder(const fs::path& a, const fs::path& b) { return FullPath(a).string() == FullPath(b).string(); }

// Any kind but Missing refuses, so a .git file counts as much as a .git folder; Links::Kept looks
// at the entry itself.
std::optional<std::string> Problem(const fs::path& folder) {
  if (Files::VisibleKind(folder / ".git", Files::Links::Kept) != Files::Kind::Missing ||
      Files::VisibleKind(folder / "client" / ".git", Files::Links::Kept) != Files::Kind::Missing)
    return folder.string() + " is a git checkout; the launcher is never installed into one";
  // A folder that does not exist yet passes, because only a file standing in its place is refused.
  if (IsFile(folder)) return folder.string() + " is a file";
  return std::nullopt;
}

std::vector<std::string> Missing(const fs::path& here, std::string_view platform) {
  std::vector<std::string> missing;
  // The loop takes each name by non-const reference so a missing name is moved out of the
  // temporary list rather than copied.
  for (std::string& name : LauncherFiles(platform))
    if (!IsFile(here / name)) missing.push_back(std::move(name));
  return missing;
}

bool SameFiles(const fs::path& a, const fs::path& b, std::string_view platform) {
  for (const std::string& name : LauncherFiles(platform)) {
    const fs::path left = a / name;
    const fs::path right = b / name;
    if (!IsFile(left) || !IsFile(right)) return false;
    // Lengths are compared before hashing so most differing files are told apart without being
    // read; an unknown length on either side makes the optionals unequal and the pair different.
    std::optional<int64_t> left_length = Files::VisibleRegularFileLength(left, Files::Links::Followed);
    if (!left_length || left_length != Files::VisibleRegularFileLength(right, Files::Links::Followed)) return false;
    // Only IoError and AccessDeniedError become a difference; any other exception from hashing
    // leaves SameFiles.
    try {
      if (Hashing::Sha256File(left) != Hashing::Sha256File(right)) return false;
    } catch (const IoError&) {
      return false;
    } catch (const AccessDeniedError&) {
      return false;
    }
  }
  return true;
}

FirstRunPlan Plan(const fs::path& here, const fs::path& target, std::string_view platform, std::string_view version,
                  const VersionAsk& ask, bool force) {
  const fs::path folder = FullPath(target);
  // Tested before Problem, so a launcher already running from the install folder is never refused,
  // even if that folder holds a .git entry.
  if (SameFolder(here, folder))
    return {FirstRunAction::RunHere, folder, std::string(version), "this is the installed launcher"};
  // A download unpacked into a folder that already holds an installation is that installation's
  // launcher: moving away would leave the client behind.
  if (!force && (Files::VisibleKind(here / "client", Files::Links::Followed) == Files::Kind::Folder ||
                 IsFile(here / "launcher.json")))
    return {FirstRunAction::RunHere, folder, std::nullopt, "this folder is a launcher folder of its own"};
  // Problem gets the full path, so its message names the absolute target.
  if (std::optional<std::string> problem = Problem(folder)) throw InvalidOperationError(*problem);

  const fs::path installed = folder / SelfUpdate::ExecutableName(platform);
  // With no executable there, ask is never called and InstalledVersion stays empty.
  if (!IsFile(installed)) return {FirstRunAction::Install, folder, std::nullopt, "no launcher is installed"};

  // An empty callback counts as no answer, which leads to Install below.
  std::optional<std::string> answer = ask ? ask(installed) : std::nullopt;
  std::optional<LauncherVersion> theirs = LauncherVersion::Parse(answer);
  std::optional<LauncherVersion> ours = LauncherVersion::Parse(version);
  // Without two parsed versions there is nothing to compare, so the launcher is reinstalled.
  if (!theirs || !ours)
    return {FirstRunAction::Install, folder, std::nullopt, "the installed launcher does not say its version"};
  // With ours at 1.3.0 and theirs at 1.4.0, ours < theirs, so the installed launcher is started
  // and left as it is.
  if (*ours < *theirs)
    return {FirstRunAction::StartInstalled, folder, answer, "the installed launcher " + *answer + " is newer"};
  if (*theirs < *ours)
    return {FirstRunAction::Install, folder, answer, "the installed launcher " + *answer + " is older"};
  // Equal versions can still be different builds, so the files decide; any difference or
  // unreadable file means a reinstall.
  if (SameFiles(here, folder, platform))
    return {FirstRunAction::StartInstalled, folder, answer, "this build is installed"};
  return {FirstRunAction::Install, folder, answer, "the installed files differ from this build"};
}

fs::path Install(const fs::path& here, const fs::path& target, std::string_view platform) {
  // Checked before the target is resolved, so an incomplete unpack is reported even when the
  // target is bad too.
  std::vector<std::string> missing = Missing(here, platform);
  if (!missing.empty()) {
    std::string names;
    for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + name;
    throw InvalidDataError(names + " missing next to the launcher: unpack the whole download first");
  }
  const fs::path folder = FullPath(target);
  if (std::optional<std::string> problem = Problem(folder)) throw InvalidOperationError(*problem);

  // The copies gather beside the target first, so that a cut copy never stands where the
  // launcher starts from.
  const fs::path setup = SelfUpdate::WorkFolder(folder) / kSetupFolderName;
  // Clearing first drops whatever an earlier failed Install left in the setup folder.
  Files::RemoveTree(setup);
  Files::CreateFolders(setup, Files::Links::Followed);

  // Every file is staged before Apply touches the target, so a copy that fails leaves the
  // installed files as they were.
  for (const std::string& name : LauncherFiles(platform)) Files::CopyFile(here / name, setup / name);
  SelfUpdate::Apply(folder, setup, platform, false);

  // Reached only when Apply returns; if it raises, setup stays behind for the next Install to
  // clear.
  Files::RemoveTree(setup);
  return folder / SelfUpdate::ExecutableName(platform);
}

std::optional<std::string> AskVersion(const fs::path& exe, std::chrono::nanoseconds timeout) {
  try {
    ProcessStart start{exe, {"--version"}, exe.parent_path(), {{"ZM_LAUNCHER_INSTALLED", "1"}}};
    Processes::CapturedRun run = Processes::RunCaptured(start, timeout);
    // No end within the limit: the child and what it started are already killed.
    if (!run.Exit) return std::nullopt;
    // Trimming lets "1.2.3\n" be checked as "1.2.3".
    std::string_view text = Trim(run.Output);
    if (!LauncherVersion::Parse(text)) return std::nullopt;
    return std::string(text);
  } catch (const ProcessStartError&) {
  } catch (const IoError&) {
  } catch (const InvalidOperationError&) {
  } catch (const AccessDeniedError&) {
  }
  // The four listed exception types end here as no answer; any other exception reaches the caller.
  return std::nullopt;
}

// Only backslashes change, for example a\b becomes a\\b; quotes and % pass through untouched.
std::string DesktopEntryValue(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (char c : value) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string DesktopEntry(const fs::path& exe, const fs::path& icon) {
  // Both paths are checked before any text is built, so the error names the executable when both
  // hold a control character.
  for (const fs::path* path : {&exe, &icon})
    if (HasControlCharacter(path->string())) throw ArgumentError(path->string() + ": a control character in a path");

  std::string quoted = "\"";
  for (char c : exe.string()) {
    if (c == '"' || c == '$' || c == '\\' || c == '`') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string exec;
  // The string escape then doubles the backslashes added above, and % is doubled last because Exec
  // reads % as a field code: /x/a$b becomes "/x/a\$b", then "/x/a\\$b"; /x/50% ends as "/x/50%%".
  for (char c : DesktopEntryValue(quoted)) {
    if (c == '%') exec += '%';
    exec += c;
  }

  std::string text;
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + std::string(kDisplayName) + "\n";
  text += "Comment=Keeps the Zelvo Marun client up to date and starts it\n";
  text += "Exec=" + exec + "\n";
  // Path and Icon are not command lines, so they get the string escape only.
  text += "Path=" + DesktopEntryValue(exe.parent_path().string()) + "\n";
  text += "Icon=" + DesktopEntryValue(icon.string()) + "\n";
  text += "Terminal=false\n";
  text += "Categories=Game;\n";
  return text;
}

}  // namespace zm::FirstRun
