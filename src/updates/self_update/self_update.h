// The launcher keeping its own files current: picking a newer build from the signed channel,
// bringing its archive into the work folder, unpacking it under strict entry rules, moving the
// new files over the launcher's own (the executable last), handing the process over to the new
// executable, and clearing what an update left behind at the next start.
//
// The launcher's work folder is `.zm-launcher` next to the executable:
//   <version>/launcher.tar.zst(.part)  the archive of a build, verified before use
//   <version>/files                    the unpacked files, moved out by Apply
//   setup, local                       copies on their way into an install folder
//   aside.txt                          launcher files set aside that still have to go
// Nothing here touches the client folder, its lock or its journal; nothing locks the launcher
// folder either.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "updates/disk/streams.h"
#include "updates/documents/release_documents.h"
#include "updates/network/release_source.h"

namespace zm {

// A launcher build the channel offers for this platform.
struct LauncherUpdate {
  std::string Version;  // x.y.z, as the channel writes it
  FileRef File;         // the archive on the update server

  bool operator==(const LauncherUpdate&) const = default;
};

// Built over a release source, a platform name and the launcher folder for DownloadAsync; every
// other operation is static. The object does not own the source, which must outlive it. All
// operations block their calling thread; the ...Async ones check their stop token at least once
// per chunk and end with CancelledError when it fires. Failures are exceptions (IoError,
// AccessDeniedError, InvalidDataError with the messages below, the source's own errors);
// nothing is logged here.
class SelfUpdate {
 public:
  static constexpr int64_t MaxArchiveBytes = 268435456;   // 256 MiB compressed
  static constexpr int64_t MaxUnpackedBytes = 805306368;  // 768 MiB of declared entry sizes
  static constexpr std::string_view WorkFolderName = ".zm-launcher";
  static constexpr std::string_view AsideListName = "aside.txt";

  SelfUpdate(IReleaseSource& source, std::string platform, std::filesystem::path launcher_folder);

  // "ZelvoMarun.exe" for exactly "win-x64", "zelvomarun-launcher" for every other name.
  static std::string ExecutableName(std::string_view platform);

  // The mode a launcher file gets when it is put in place: 0755 for the executable (exact
  // name), a name ending in ".so" or a name without a '.', else 0644. None for "win-x64",
  // which has no file modes: the file keeps what it has.
  static std::optional<std::filesystem::perms> FileMode(std::string_view name, std::string_view platform);

  // <launcher folder>/.zm-launcher
  static std::filesystem::path WorkFolder(const std::filesystem::path& launcher_folder);

  // The build to update to, or none when the channel names no launcher, the running version or
  // the offered one is not x.y.z, the offered one is not newer, or there is no archive for
  // exactly this platform name. Pure; never raises.
  static std::optional<LauncherUpdate> Pick(const ChannelFile& channel, std::string_view platform,
                                            std::string_view current_version);

  // Brings the build's archive into .zm-launcher/<version>/launcher.tar.zst (reusing a verified
  // one, resuming a part file), verifies its size and SHA-256, and unpacks it into a freshly
  // made .zm-launcher/<version>/files, whose path it returns. progress (may be empty) receives
  // byte increments on this thread, starting with the bytes a resumed part file already holds.
  // Raises InvalidDataError "the launcher build is bigger than 268435456 bytes" before touching
  // anything, and "{path} does not match the signed channel file" after deleting a wrong part
  // file. The launcher's own files are never touched.
  std::filesystem::path DownloadAsync(const LauncherUpdate& update, const ByteProgress& progress,
                                      std::stop_token token);

  // Unpacks a launcher archive (zstd over tar) into the existing destination folder, entry by
  // entry straight from the decoder, and returns the entry names sorted ordinally. Takes and
  // closes the archive stream. Every entry must be a regular file with data and a plain file
  // name that does not begin with '.' and is not a second name equal to an earlier one but for
  // case; the declared sizes may add up to MaxUnpackedBytes; one entry must be the platform's
  // executable. The first broken rule raises InvalidDataError "launcher pack: ..."; files
  // written before a failure stay in the destination.
  static std::vector<std::string> UnpackAsync(std::unique_ptr<InputStream> archive,
                                              const std::filesystem::path& destination,
                                              std::string_view platform, std::stop_token token);

  // Moves the files directly in unpacked_folder into launcher_folder one by one, each with one
  // rename that replaces the old file, every other file in ordinal order first and the
  // executable (any name equal to it but for case) last, each given FileMode before it moves.
  // With aside, a file already present is first moved to AsideName and listed in aside.txt.
  // Returns the names in the order they were put in place. Raises InvalidDataError
  // "{unpacked_folder}: no {executable}" before moving anything; a later failure leaves what
  // was moved in its new place.
  static std::vector<std::string> Apply(const std::filesystem::path& launcher_folder,
                                        const std::filesystem::path& unpacked_folder,
                                        std::string_view platform, bool aside);

  // Deletes the set-aside files listed in aside.txt and every subfolder of the work folder
  // except downloads of a version newer than the running one, then the work folder when it is
  // empty. Returns how many listed files resisted deletion (they stay listed). A missing work
  // folder gives 0 and creates nothing. Errors reading or rewriting aside.txt, listing the
  // work folder or removing it go to the caller.
  static int Cleanup(const std::filesystem::path& launcher_folder, std::string_view current_version);

  // Replaces this process by executable with arguments (after the program name) and this
  // process's environment with variable_name set to variable_value; with change_folder, the
  // working folder becomes the executable's folder first. Standard output and error are flushed
  // and descriptors from 3 up are close-on-exec. Returns only when the replacement failed: the
  // working folder is then restored and the executable started as a separate process (no
  // shell, in its own folder, same environment plus the variable) and left running. A failed
  // start raises ProcessStartError. Reads and may change the process's working folder: no
  // other thread may depend on it meanwhile.
  static void StartInstead(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                           std::string_view variable_name, std::string_view variable_value,
                           bool change_folder);

  // A free path beside path for setting the file aside: <stem>.old<extension>, after deleting a
  // file of that name; when that deletion fails, <stem>.old-<8 random hex><extension>.
  static std::filesystem::path AsideName(const std::filesystem::path& path);

 private:
  IReleaseSource& source_;
  std::string platform_;
  std::filesystem::path launcher_folder_;
};

}  // namespace zm
