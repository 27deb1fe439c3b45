// The settings file launcher.json next to the launcher: the install folder the user chose and
// an update address that a signed channel announced.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "updates/common/bytes.h"

namespace zm::core {

// Plain data; one thread at a time. launcher.json has no lock of its own: its writers (the
// settings panel and the address remembered after a check) never run at the same time.
class LauncherSettings {
 public:
  static constexpr std::string_view FileName = "launcher.json";

  LauncherSettings() = default;
  LauncherSettings(std::optional<std::string> install_folder, std::optional<std::string> update_url)
      : install_folder_(std::move(install_folder)), update_url_(std::move(update_url)) {}

  // The folder that holds `client`; none means the launcher's own folder.
  const std::optional<std::string>& InstallFolder() const { return install_folder_; }
  void SetInstallFolder(std::optional<std::string> folder) { install_folder_ = std::move(folder); }
  // A saved update address; none means the built-in default.
  const std::optional<std::string>& UpdateUrl() const { return update_url_; }
  void SetUpdateUrl(std::optional<std::string> url) { update_url_ = std::move(url); }

  // The settings of <folder>/launcher.json. A missing file, JSON null, an unreadable file and
  // one that is not a valid settings document all give new settings (both values none); only
  // out-of-memory passes through. Blocks on the file system.
  static LauncherSettings Load(const std::filesystem::path& folder);

  // As Load, but tells a file that exists and cannot be used apart from a missing one: throws
  // IoError / AccessDeniedError when it cannot be read, and InvalidDataError "{path}: not a valid
  // settings file: {reason}" (a JsonError with {reason} nested) when its content does not fit.
  // For writers that must not replace what the user has in the file.
  static LauncherSettings Read(const std::filesystem::path& folder);

  // Writes <folder>/launcher.json durably (launcher.json.new, sync, rename, sync the folder).
  // Errors (IoError, AccessDeniedError) go to the caller; launcher.json is then unchanged.
  void Save(const std::filesystem::path& folder) const;

  // The document: one object with installFolder and updateUrl in that order, values that are
  // none left out, two-space indentation, no final line end; "{}" when both are none.
  Bytes Encode() const;

  // Reads a document. Member names match without regard to ASCII letter case, other members are
  // ignored and a repeated member takes the later value. JSON null gives new settings. Anything
  // that is not one strict JSON object, or a known member that is neither a string nor null,
  // throws InvalidDataError "not a valid settings file: {reason}" with a JsonError nested.
  static LauncherSettings Decode(ByteView bytes);

  // What is wrong with an install folder as the user typed it, or none when it is acceptable:
  // "Choose a folder." (empty or white space), "The folder needs a full path." (relative),
  // "That folder is a git checkout; the launcher never changes one." (<folder>/client/.git or
  // <folder>/.git exists). Raises nothing; looks at the file system.
  static std::optional<std::string> Problem(std::string_view folder);

  bool operator==(const LauncherSettings&) const = default;

 private:
  std::optional<std::string> install_folder_;
  std::optional<std::string> update_url_;
};

}  // namespace zm::core
