/*
 * Carries the launcher from a channel offer to its new files in place. Pick decides whether a
 * newer build exists for this platform. DownloadAsync brings the archive into a per-version work
 * folder and hands it to UnpackAsync. Apply moves the unpacked files over the launcher folder with
 * the executable last, and StartInstead hands the process over. At a later start, Cleanup removes
 * what was set aside and stale version folders. SetAside writes each aside name into the aside
 * list before renaming, and Cleanup reads that list back, so both rely on one bare file name per
 * line.
 */
#include "updates/self_update/self_update.h"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>

#include "updates/codecs/tar_reader.h"
#include "updates/codecs/zstd.h"
#include "updates/common/errors.h"
#include "updates/disk/atomic_file.h"
#include "updates/disk/files.h"
#include "updates/documents/path_rules.h"
#include "updates/documents/versions.h"
#include "updates/platform/files.h"
#include "updates/platform/process.h"
#include "updates/platform/system_errors.h"
#include "updates/security/hashing.h"
#include "updates/security/random_bytes.h"

namespace zm {
namespace fs = std::filesystem;

namespace {

// Names inside each <work>/<version> folder: the verified archive, the download in progress
// (renamed onto the archive only after it matches), and the unpack destination.
constexpr std::string_view kArchiveName = "launcher.tar.zst";
constexpr std::string_view kPartName = "launcher.tar.zst.part";
constexpr std::string_view kFilesName = "files";
// Size of the copy buffer per entry; stop requests are checked once per chunk of this size.
constexpr std::size_t kCopyChunk = 64 * 1024;

// Turns a std::filesystem error code into the errno-style exception, naming the path.
[[noreturn]] void Fail(const fs::path& path, const std::error_code& error) {
  ThrowErrno(path.string(), error.value());
}

// True when path is a regular file of exactly the reference's size and SHA-256.
bool Matches(const fs::path& path, const FileRef& file) {
  // A missing or non-regular file gives no length, so the SHA-256 is only computed once the size
  // already agrees.
  std::optional<int64_t> length = Files::RegularFileLength(path);
  return length && *length == file.Size() && Hashing::Sha256File(path) == file.Sha256();
}

// Compares PathRules::CaseKey results, so a name differing from the executable only in what that
// key folds still counts as the executable.
bool IsExecutableName(std::string_view name, const std::u32string& executable_key) {
  return PathRules::CaseKey(name) == executable_key;
}

// Each of four random bytes becomes two lowercase hex digits, high nibble first: a byte 0x3A
// yields "3a", so the result is always eight characters.
std::string EightRandomHex() {
  std::array<uint8_t, 16> id{};
  // Without random bytes no fresh name can be formed, so this raises instead of returning a fixed
  // name.
  if (!RandomBytes(id)) throw IoError("no random bytes for a file name");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < 4; ++i) {
    hex += kDigits[id[i] >> 4];
    hex += kDigits[id[i] & 0xF];
  }
  return hex;
}

void AppendLine(const fs::path& path, std::string_view line) {
  // Append mode keeps earlier entries in the list; each call adds exactly one newline-terminated
  // line.
  FileOutputStream out(path, FileOutputStream::Mode::Append);
  std::string text(line);
  text += '\n';
  out.Write(AsBytes(text));
  out.Close();
}

std::vector<std::string> Lines(const Bytes& bytes) {
  // Splits on '\n' and strips one trailing '\r', so either line ending reads the same; a last line
  // without a newline is still returned, and empty lines are kept for the caller to skip.
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // A leading three-byte marker is dropped so it never becomes part of the first name.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Moves the launcher file at target to a free aside name, listed first so that the clean-up
// finds it even when the move is the last thing this process does.
void SetAside(const fs::path& work, const fs::path& target) {
  // The aside name is settled (and a stale file of that name deleted) before the list entry is
  // written, so the list holds the exact name the rename uses.
  fs::path set_aside = SelfUpdate::AsideName(target);
  AppendLine(work / SelfUpdate::AsideListName, set_aside.filename().string());
  Files::RenameNoReplace(target, set_aside);
}

// Called per entry and per data chunk in UnpackAsync, so a stop takes effect within one chunk.
void ThrowIfStopped(const std::stop_token& token) {
  if (token.stop_requested()) throw CancelledError();
}

}  // namespace

SelfUpdate::SelfUpdate(IReleaseSource& source, std::string platform, fs::path launcher_folder)
    : source_(source), platform_(std::move(platform)), launcher_folder_(std::move(launcher_folder)) {}

std::string SelfUpdate::ExecutableName(std::string_view platform) {
  // Only the exact string "win-x64" selects the Windows name; any other string, including an
  // unknown one, gets the other.
  return platform == "win-x64" ? "ZelvoMarun.exe" : "zelvomarun-launcher";
}

std::optional<fs::perms> SelfUpdate::FileMode(std::string_view name, std::string_view platform) {
  if (platform == "win-x64") return std::nullopt;
  // A name without any '.' counts as runnable: "zelvomarun-launcher" and "libfoo.so" get 0755,
  // "readme.txt" 0644, and "libfoo.so.1" 0644 because it contains a dot but does not end in ".so".
  bool runnable = name == ExecutableName(platform) || name.ends_with(".so") ||
                  name.find('.') == std::string_view::npos;
  return runnable ? fs::perms(0755) : fs::perms(0644);
}

fs::path SelfUpdate::WorkFolder(const fs::path& launcher_folder) { return launcher_folder / WorkFolderName; }

std::optional<LauncherUpdate> SelfUpdate::Pick(const ChannelFile& channel, std::string_view platform,
                                               std::string_view current_version) {
  // Each failed check returns none rather than raising, so a malformed channel entry simply means
  // no update.
  const std::optional<LauncherRelease>& launcher = channel.Launcher();
  if (!launcher) return std::nullopt;
  std::optional<LauncherVersion> running = LauncherVersion::Parse(current_version);
  if (!running) return std::nullopt;
  std::optional<LauncherVersion> offered = LauncherVersion::Parse(launcher->Version());
  // Only a strictly greater version qualifies: offering 1.4.0 to a running 1.4.0 gives none, as
  // does any older build.
  if (!offered || !(*offered > *running)) return std::nullopt;
  const FileRef* file = launcher->Platforms() ? launcher->Platforms()->Find(platform) : nullptr;
  if (file == nullptr) return std::nullopt;
  return LauncherUpdate{launcher->Version(), *file};
}

fs::path SelfUpdate::DownloadAsync(const LauncherUpdate& update, const ByteProgress& progress,
                                   std::stop_token token) {
  const FileRef& file = update.File;
  // Checked before any folder is created, so an oversized offer leaves the disk untouched.
  if (file.Size() > MaxArchiveBytes)
    throw InvalidDataError("the launcher build is bigger than " + std::to_string(MaxArchiveBytes) + " bytes");

  const fs::path version_folder = WorkFolder(launcher_folder_) / update.Version;
  Files::CreateFolders(version_folder, Files::Links::Followed);
  const fs::path archive = version_folder / kArchiveName;
  // An archive verified in an earlier run is reused without downloading again.
  if (!Matches(archive, file)) {
    const fs::path part = version_folder / kPartName;
    // The bytes a cut download left count as progress already made.
    std::optional<int64_t> have = Files::RegularFileLength(part);
    // Only a length from 1 up to the expected size is reported, so an empty part adds nothing and
    // an overlong one is not counted beyond the file's size.
    if (have && *have >= 1 && *have <= file.Size() && progress) progress(*have);
    source_.DownloadAsync(file.Path(), part, file.Size(), progress, token);
    // The part file is verified before it gets the archive name, so a wrong or truncated download
    // never looks complete; deleting it makes the next attempt start over.
    if (!Matches(part, file)) {
      std::error_code ignored;
      fs::remove(part, ignored);
      throw InvalidDataError(file.Path() + " does not match the signed channel file");
    }
    // Renamed only after the hash matched, so the archive name always stands for a verified file.
    Files::Rename(part, archive);
  }

  const fs::path files = version_folder / kFilesName;
  // A failed unpack leaves its files behind, so the folder is rebuilt empty before every unpack
  // rather than mixing old files in.
  Files::RemoveTree(files);
  Files::CreateFolders(files, Files::Links::Followed);
  UnpackAsync(std::make_unique<FileInputStream>(archive), files, platform_, token);
  return files;
}

std::vector<std::string> SelfUpdate::UnpackAsync(std::unique_ptr<InputStream> archive, const fs::path& destination,
                                                 std::string_view platform, std::stop_token token) {
  // Entries are read one at a time straight from the decompressing stream.
  std::unique_ptr<InputStream> tar = Zstd::Decompress(std::move(archive));
  TarReader reader(*tar);
  const std::string executable = ExecutableName(platform);
  const std::u32string executable_key = PathRules::CaseKey(executable);
  // Holds the case keys of names seen so far, so two entries differing only in case are refused as
  // duplicates.
  std::unordered_set<std::u32string> seen;
  std::vector<std::string> names;
  bool has_executable = false;
  int64_t total = 0;
  std::vector<uint8_t> buffer(kCopyChunk);

  while (std::optional<TarReader::Entry> entry = reader.Next()) {
    ThrowIfStopped(token);
    const std::string& name = entry->Name;
    // '0' is the tar type of a regular file; directories, links and every other type stop the
    // unpack.
    if (entry->Type != '0' || !entry->HasData)
      throw InvalidDataError("launcher pack: " + name + " is not a regular file");
    // Entries must be plain names written directly into destination; a name with '/' or one
    // flagged by PathRules is refused.
    if (name.find('/') != std::string::npos || PathRules::Problem(name))
      throw InvalidDataError("launcher pack: " + name + " is not a plain file name");
    std::u32string key = PathRules::CaseKey(name);
    // A leading '.' is refused, which also keeps an entry from being named like the work folder.
    if (name.starts_with('.') || !seen.insert(key).second)
      throw InvalidDataError("launcher pack: " + name + " is refused or there twice");
    // Tested on the declared size before a byte of the entry is written, so that disk use stays
    // bounded whatever the archive claims.
    total += entry->Size;
    // For example, two entries declaring 500 MiB each reach 1000 MiB, so the second is refused
    // before any of its bytes land on disk.
    if (total > MaxUnpackedBytes)
      throw InvalidDataError("launcher pack: more than " + std::to_string(MaxUnpackedBytes) + " bytes");

    const fs::path target = destination / Sys::PathOf(name);
    {
      FileOutputStream out(target);
      for (;;) {
        ThrowIfStopped(token);
        std::size_t n = reader.Data().Read(buffer);
        // A read of zero bytes ends this entry's data.
        if (n == 0) break;
        out.Write(ByteView(buffer.data(), n));
      }
      // The new launcher's files are written out while the next ones unpack.
      out.StartWriteback();
      out.Close();
    }
    // The written length must equal the declared size, which catches an entry whose data ran out
    // early.
    if (Files::RegularFileLength(target) != entry->Size)
      throw InvalidDataError("launcher pack: " + name + " is cut short");
    // Compared by case key, matching how Apply later picks out the executable.
    has_executable = has_executable || key == executable_key;
    names.push_back(name);
  }

  if (!has_executable) throw InvalidDataError("launcher pack: no " + executable);
  // Sorted ordinally so the result does not depend on the order inside the archive.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> SelfUpdate::Apply(const fs::path& launcher_folder, const fs::path& unpacked_folder,
                                           std::string_view platform, bool aside) {
  const std::string executable = ExecutableName(platform);
  const std::u32string executable_key = PathRules::CaseKey(executable);
  std::vector<std::string> others;
  std::vector<std::string> executables;
  std::error_code error;
  // Only the top level of unpacked_folder is listed; an iteration error ends the loop and is
  // raised after it.
  fs::directory_iterator it(unpacked_folder, error);
  if (error) Fail(unpacked_folder, error);
  for (; it != fs::directory_iterator(); it.increment(error)) {
    // symlink_status does not follow links, so only real subfolders are skipped and every other
    // entry is moved.
    if (it->symlink_status().type() == fs::file_type::directory) continue;
    std::string name = it->path().filename().string();
    (IsExecutableName(name, executable_key) ? executables : others).push_back(std::move(name));
  }
  if (error) Fail(unpacked_folder, error);
  // Checked before any move, so a pack without the executable leaves the launcher folder as it
  // was.
  if (executables.empty()) throw InvalidDataError(unpacked_folder.string() + ": no " + executable);

  // The executable moves last: until it does, the old one still starts, and the next update
  // moves every file again.
  std::sort(others.begin(), others.end());
  std::sort(executables.begin(), executables.end());
  // For example, "lib.so", "ZelvoMarun.exe" and "data.pak" move as "data.pak", "lib.so", then
  // "ZelvoMarun.exe".
  std::vector<std::string> order = std::move(others);
  order.insert(order.end(), executables.begin(), executables.end());

  const fs::path work = WorkFolder(launcher_folder);
  // The work folder must exist before SetAside appends to the aside list inside it.
  Files::CreateFolders(work, Files::Links::Followed);
  for (const std::string& name : order) {
    const fs::path source = unpacked_folder / Sys::PathOf(name);
    const fs::path target = launcher_folder / Sys::PathOf(name);
    // The mode is set on the source before the move, so the file appears in the launcher folder
    // already with it; FileMode gives none on "win-x64" and nothing changes.
    if (std::optional<fs::perms> mode = FileMode(name, platform)) {
      fs::permissions(source, *mode, fs::perm_options::replace, error);
      if (error) Fail(source, error);
    }
    // With aside, the old file is moved out first and the new one moved in without replacing, so a
    // file that reappears in between is not overwritten.
    if (aside && Files::Present(target)) {
      SetAside(work, target);
      Files::RenameNoReplace(source, target);
    } else {
#ifdef _WIN32
      // Windows will not replace a running executable or a loaded library, but it renames
      // one: such a file is set aside and deleted by a later start's clean-up.
      if (Sys::Rename(source, target) != 0) {
        // Only access-denied and busy are taken to mean the target is in use; any other failure is
        // raised with both paths.
        if (errno != EACCES && errno != EBUSY) ThrowErrno(source.string() + " -> " + target.string());
        SetAside(work, target);
        Files::RenameNoReplace(source, target);
      }
#else
      // A POSIX rename replaces the target in one step even while it is running, so no aside step
      // is needed here.
      Files::Rename(source, target);
#endif
    }
  }
  return order;
}

int SelfUpdate::Cleanup(const fs::path& launcher_folder, std::string_view current_version) {
  const fs::path work = WorkFolder(launcher_folder);
  // A launcher that never updated has no work folder, so nothing is created or listed.
  if (!Files::Present(work)) return 0;

  int left = 0;
  const fs::path list = work / AsideListName;
  if (std::optional<Bytes> bytes = ReadFileIfExists(list)) {
    std::set<std::string> tried;
    std::vector<std::string> kept;
    for (std::string& name : Lines(*bytes)) {
      // Empty and repeated lines are skipped, so a name listed twice is tried once and kept at
      // most once.
      if (name.empty() || !tried.insert(name).second) continue;
      // Only a set-aside file directly in the launcher folder is ever deleted from this list.
      if (name.find_first_of("/\\") != std::string::npos || name.find(".old") == std::string::npos) continue;
      const fs::path file = launcher_folder / Sys::PathOf(name);
      // A file that is already gone counts as deleted; any other failure keeps the name for the
      // next start.
      if (Sys::Unlink(file) != 0 && errno != ENOENT) kept.push_back(std::move(name));
    }
    // With nothing left the list itself is removed; otherwise it is rewritten atomically with only
    // the names still to go.
    if (kept.empty()) {
      if (Sys::Unlink(list) != 0 && errno != ENOENT) ThrowErrno(list.string());
    } else {
      std::string text;
      for (const std::string& name : kept) text += name + '\n';
      WriteFileAtomic(list, AsBytes(text));
    }
    left = static_cast<int>(kept.size());
  }

  // A download of a newer build that was cut off stays, so that the next attempt resumes it.
  std::optional<LauncherVersion> running = LauncherVersion::Parse(current_version);
  std::vector<fs::path> doomed;
  std::error_code error;
  fs::directory_iterator it(work, error);
  if (error) Fail(work, error);
  for (; it != fs::directory_iterator(); it.increment(error)) {
    std::error_code type_error;
    if (!it->is_directory(type_error)) continue;
    // A folder whose name is not a version, or any folder when the running version does not parse,
    // is removed: with 1.4.0 running, 1.5.0 stays while 1.4.0 and 1.3.2 go.
    std::optional<LauncherVersion> version = LauncherVersion::Parse(it->path().filename().string());
    if (version && running && *version > *running) continue;
    doomed.push_back(it->path());
  }
  if (error) Fail(work, error);
  // Folders are collected first and removed after the listing ends, so removal does not disturb
  // the directory iteration.
  for (const fs::path& folder : doomed) {
    std::error_code ignored;  // still in use or locked: the next start tries again
    fs::remove_all(folder, ignored);
  }

  fs::directory_iterator rest(work, error);
  if (error) Fail(work, error);
  // The work folder is removed only when nothing is left in it, such as a kept aside list or a
  // newer download.
  if (rest == fs::directory_iterator() && Sys::RemoveFolder(work) != 0 && errno != ENOENT) ThrowErrno(work.string());
  return left;
}

void SelfUpdate::StartInstead(const fs::path& executable, const std::vector<std::string>& arguments,
                              std::string_view variable_name, std::string_view variable_value,
                              bool change_folder) {
  // Made absolute first: with change_folder, a relative path would otherwise be taken against
  // the executable's folder rather than the caller's.
  std::error_code error;
  const fs::path program = fs::absolute(executable, error);
  if (error) Fail(executable, error);
  const fs::path own_folder = program.parent_path();
  std::vector<std::string> environment = Processes::EnvironmentWith(variable_name, variable_value);

  // Recorded before any change so the fallback path can return to it.
  const fs::path remembered = fs::current_path(error);
  if (error) Fail(".", error);
  if (change_folder) {
    fs::current_path(own_folder, error);
    if (error) Fail(own_folder, error);
  }

  Processes::Replace(program, arguments, environment);

  // Still here: the system would not run it in place. A separate process does the hand-over.
  if (change_folder) {
    std::error_code ignored;  // nowhere better to be: the separate process names its own folder
    fs::current_path(remembered, ignored);
  }
  ProcessStart start;
  start.Executable = program;
  start.Arguments = arguments;
  start.WorkingFolder = own_folder;
  // The fallback start is given this one variable and the executable's own folder as its working
  // folder.
  start.Environment = {{std::string(variable_name), std::string(variable_value)}};
  ChildProcess::Start(start);
}

// Splits at the last '.': "ZelvoMarun.exe" gives "ZelvoMarun.old.exe", "zelvomarun-launcher" gives
// "zelvomarun-launcher.old", and "name." gives "name.old" because a trailing dot yields no
// extension.
fs::path SelfUpdate::AsideName(const fs::path& path) {
  const fs::path folder = path.parent_path();
  const std::string file = path.filename().string();
  const std::size_t dot = file.rfind('.');
  const std::string stem = dot == std::string::npos ? file : file.substr(0, dot);
  const std::string extension = dot == std::string::npos || dot + 1 == file.size() ? "" : file.substr(dot);

  fs::path candidate = folder / Sys::PathOf(stem + ".old" + extension);
  // An existing file of the plain aside name is deleted to free it; only a failure other than
  // already-gone leads to a random name such as "ZelvoMarun.old-3a9f01c2.exe".
  if (Files::Present(candidate) && Sys::Unlink(candidate) != 0 &&
      errno != ENOENT)
    candidate = folder / Sys::PathOf(stem + ".old-" + EightRandomHex() + extension);
  return candidate;
}

}  // namespace zm
