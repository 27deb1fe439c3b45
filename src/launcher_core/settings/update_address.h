// The update server of one run, and the address a signed channel moves the launcher to from
// the next start on.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "updates/documents/release_documents.h"
#include "updates/network/release_source.h"

namespace zm::core {

// Receives one line for the log; called on the thread of the operation that writes it.
using LogLine = std::function<void(const std::string& line)>;

// Immutable once chosen; Remember may run on any one thread at a time (a check's worker or the
// console), never beside another writer of launcher.json.
class UpdateAddress {
 public:
  // The address of this run, the first that applies:
  // - url (the --url value): an absolute http or https address, else InvalidOperationError
  //   "--url {url}: not an absolute http(s) URL"; plain http is accepted only here. Nothing is
  //   logged, launcher.json is not read, and nothing will be remembered in this run;
  // - the updateUrl saved in <launcher_folder>/launcher.json, when acceptable and not the
  //   default: a FallbackSource over it with the default behind it, and the line
  //   "update address {saved} (launcher.json); {default} if it fails";
  // - the default address (default_address, else the built-in one); a refused saved address is
  //   logged as "launcher.json: updateUrl "{value}" ignored ({problem}); using {default}".
  // log may be empty. Blocks only to read launcher.json.
  static UpdateAddress Choose(const std::optional<std::string>& url,
                              const std::optional<std::filesystem::path>& launcher_folder,
                              const LogLine& log = {},
                              const std::optional<std::string>& default_address = std::nullopt);

  // What the run reads from; shared with the caller, lives as long as its last holder.
  const std::shared_ptr<IReleaseSource>& Source() const { return source_; }
  // The folder of launcher.json; none when the address came from --url.
  const std::optional<std::filesystem::path>& LauncherFolder() const { return launcher_folder_; }
  // The default address, normalised where the address rules accept it.
  const std::string& Default() const { return default_; }
  bool FromCommandLine() const { return from_command_line_; }

  // Saves the address that the verified channel announces to launcher.json when it differs
  // from the one saved there (none saved: the default), for the next start; the running source
  // never changes. Returns the line to log, or none when there is nothing to say. Never raises
  // for I/O reasons: those, and a launcher.json that exists but cannot be read or understood
  // (it is left as it is, so the user's install folder survives), give "could not save the
  // update address {announced} to launcher.json: {message}". Blocks on the file system.
  std::optional<std::string> Remember(const ChannelFile& channel) const;

 private:
  UpdateAddress(std::shared_ptr<IReleaseSource> source, std::optional<std::filesystem::path> folder,
                std::string default_address, bool from_command_line)
      : source_(std::move(source)),
        launcher_folder_(std::move(folder)),
        default_(std::move(default_address)),
        from_command_line_(from_command_line) {}

  std::shared_ptr<IReleaseSource> source_;
  std::optional<std::filesystem::path> launcher_folder_;
  std::string default_;
  bool from_command_line_ = false;
};

}  // namespace zm::core
