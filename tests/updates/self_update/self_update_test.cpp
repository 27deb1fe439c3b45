/*
 * Exercises the launcher self-update path one step at a time and then as a whole. SelfUpdate::Pick
 * chooses a newer build for the platform from a ChannelFile. DownloadAsync fetches it through an
 * IReleaseSource into a per-version work folder and checks it against the reference's size and
 * SHA-256. UnpackAsync validates and writes the archive entries, Apply moves them into the
 * launcher folder with platform modes and the executable last, StartInstead replaces the process
 * image, and Cleanup removes old downloads and set-aside files on a later start. Archives are
 * built in memory with ReleasePublisher, or with a hand-made ustar header when a declared size
 * must outrun the data. Calls that replace the process run in a forked child, so the test process
 * survives and reads the child's output from a file.
 */
#include "updates/self_update/self_update.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "support/executable.h"
#include "support/release_publisher.h"
#include "support/temp_folder.h"
#include "support/test_http_server.h"
#include "updates/codecs/tar_reader.h"
#include "updates/common/errors.h"
#include "updates/disk/streams.h"
#include "updates/documents/server_layout.h"
#include "updates/network/http_source.h"
#include "updates/security/hashing.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using test::ReleasePublisher;
using test::TarEntrySpec;
using test::TempFolder;

// Platform keys passed to every SelfUpdate call here; the names and pick tests show that
// SelfUpdate matches them exactly, case included, so "Linux-x64" is not this key.
constexpr std::string_view kLinux = "linux-x64";
constexpr std::string_view kWindows = "win-x64";

// Turns the file's bytes into a string without decoding, so the comparisons below are
// byte-for-byte and also work for non-ASCII content.
std::string ReadText(const fs::path& path) {
  Bytes bytes = ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// Sorted because directory_iterator gives no order; a missing folder yields an empty list, so
// "gone" and "empty" pass the same check unless a test also calls fs::exists.
std::vector<std::string> FolderNames(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Masks to the permission, setuid, setgid and sticky bits. If stat fails, the zero-initialised
// status makes this return 0, and the EXPECT records the failure.
unsigned ModeOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// An InputStream over an owned buffer. Each Read copies as much as fits from the current position
// and returns 0 at the end; 10 bytes read with a 4-byte buffer give 4, 4, 2, then 0.
class BytesInput final : public InputStream {
 public:
  explicit BytesInput(Bytes bytes) : bytes_(std::move(bytes)) {}
  std::size_t Read(std::span<uint8_t> buffer) override {
    // at_ never passes bytes_.size(), so the subtraction cannot wrap.
    std::size_t n = std::min(buffer.size(), bytes_.size() - at_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin());
    at_ += n;
    return n;
  }

 private:
  Bytes bytes_;
  std::size_t at_ = 0;
};

// One archive entry to build; type takes libarchive's AE_IF* constants and is used only when
// stored is zero.
struct Entry {
  std::string name;
  std::string content;
  unsigned type = AE_IFREG;
  char stored = 0;  // a type flag for the header of a regular file, as TarEntrySpec takes it
};

// Builds an uncompressed tar from the entries through ReleasePublisher::MakeTar, choosing each
// header's type flag.
Bytes Tar(const std::vector<Entry>& entries) {
  std::vector<TarEntrySpec> specs;
  for (const Entry& entry : entries) {
    // A nonzero stored flag wins. Otherwise a folder becomes '5', a link '2' and anything else
    // '0', the ustar codes; {"libx.so", "", AE_IFLNK} becomes a '2' entry.
    char type = entry.stored ? entry.stored : entry.type == AE_IFDIR ? '5' : entry.type == AE_IFLNK ? '2' : '0';
    // Only link entries get a target, since a type-'2' header needs one.
    specs.push_back({entry.name, entry.content, type, type == '2' ? "elsewhere" : ""});
  }
  return ReleasePublisher::MakeTar(specs);
}

// The compressed tar, in the form that DownloadAsync and UnpackAsync read.
Bytes Pack(const std::vector<Entry>& entries) { return ReleasePublisher::Compress(Tar(entries)); }

// UnpackAsync takes ownership of its input, so each call gets a fresh stream positioned at byte 0.
std::unique_ptr<InputStream> Stream(Bytes bytes) { return std::make_unique<BytesInput>(std::move(bytes)); }

// A plain ustar header: enough to declare an entry far larger than the data that follows it.
Bytes UstarHeader(std::string_view name, int64_t size) {
  // One zeroed 512-byte block, so every unset field and each field's terminator is already NUL.
  Bytes header(512, 0);
  auto put = [&header](std::size_t at, std::string_view text) { std::copy(text.begin(), text.end(), header.begin() + at); };
  char field[16];
  // The offsets are the ustar fields: name at 0, mode 100, uid 108, gid 116, size 124, mtime 136,
  // checksum 148, type flag 156, magic 257 and version 263.
  put(0, name);
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  // The size goes in as 11 octal digits; put copies only those digits because the string_view
  // stops at the NUL.
  std::snprintf(field, sizeof field, "%011llo", static_cast<unsigned long long>(size));
  put(124, field);
  put(136, "00000000000");
  // ustar computes the checksum with its own field read as eight spaces, so it is filled with
  // spaces before summing.
  put(148, "        ");
  header[156] = '0';
  put(257, "ustar");
  put(263, "00");
  unsigned sum = 0;
  // An unsigned sum of all 512 bytes, the spaces included.
  for (uint8_t byte : header) sum += byte;
  std::snprintf(field, sizeof field, "%06o", sum);
  put(148, std::string_view(field, 7));  // six digits and their NUL; the space stays
  return header;
}

// A release source that writes a fixed body into the part file and records what was asked.
class FakeSource final : public IReleaseSource {
 public:
  // The bytes every download writes, whatever path is asked for.
  Bytes body;
  // Each server path passed to DownloadAsync, in call order, so tests can count downloads or check
  // that none happened.
  std::vector<std::string> paths;

  std::string Describe() const override { return "fake"; }
  // Any read fails with an exception, so the download path is shown to use only DownloadAsync.
  Bytes ReadAsync(std::string_view, int64_t, std::stop_token) override { throw InvalidOperationError("no reads"); }
  // Size, progress and stop are ignored, so every progress report a test sees comes from
  // SelfUpdate itself.
  void DownloadAsync(std::string_view path, const fs::path& part_file, int64_t, const ByteProgress&,
                     std::stop_token) override {
    paths.emplace_back(path);
    FileOutputStream out(part_file);
    out.Write(body);
    out.Close();
  }
};

// ---------------------------------------------------------------------------------------------

TEST(SelfUpdateNamesTest, ExecutableNameAndFileModeFollowThePlatformName) {
  // Only the exact key "win-x64" gives the Windows name; any other string, an upper-case one
  // included, falls back to the other name.
  EXPECT_EQ(SelfUpdate::ExecutableName("win-x64"), "ZelvoMarun.exe");
  EXPECT_EQ(SelfUpdate::ExecutableName("linux-x64"), "zelvomarun-launcher");
  EXPECT_EQ(SelfUpdate::ExecutableName("WIN-X64"), "zelvomarun-launcher") << "the platform test is exact";

  struct Case {
    const char* intent;
    std::string_view name;
    std::string_view platform;
    std::optional<unsigned> mode;
  };
  const std::vector<Case> cases = {
      {"the executable runs", "zelvomarun-launcher", kLinux, 0755},
      {"the executable but for case is only a file without a dot", "Zelvomarun-Launcher", kLinux, 0755},
      {"a shared library", "libx.so", kLinux, 0755},
      {"the .so test is exact in case", "libx.SO", kLinux, 0644},
      {"a versioned library does not end in .so", "libx.so.6", kLinux, 0644},
      {"no dot at all", "notes", kLinux, 0755},
      {"a data file", "data.bin", kLinux, 0644},
      {"the other platform's executable name is only a file", "ZelvoMarun.exe", kLinux, 0644},
      {"win-x64 has no modes", "ZelvoMarun.exe", kWindows, std::nullopt},
      {"win-x64 has no modes for libraries either", "libx.so", kWindows, std::nullopt},
  };
  // FileMode returns no mode at all for win-x64. Converting the result into an optional unsigned
  // lets "no mode" be compared with nullopt and octal modes with numbers.
  for (const Case& c : cases) {
    std::optional<fs::perms> mode = SelfUpdate::FileMode(c.name, c.platform);
    std::optional<unsigned> got;
    if (mode) got = static_cast<unsigned>(*mode);
    EXPECT_EQ(got, c.mode) << c.intent;
  }
}

TEST(SelfUpdatePickTest, OffersOnlyANewerBuildForThisPlatform) {
  // The reference is returned whole in a successful pick, so its hash and size only need to
  // survive equality.
  const FileRef linux_ref("launcher/1.0.6/linux-x64.tar.zst", std::string(64, 'a'), 100);
  // Builds channel files that differ only in their launcher release, so each case varies just that
  // part.
  auto channel = [&](std::optional<LauncherRelease> launcher) {
    return ChannelFile(1, "stable", 1, "2025.1.1.1", Timestamp(), false, 0, FileRefMap{}, std::nullopt,
                       std::move(launcher));
  };
  const LauncherRelease newer("1.0.6", FileRefMap{{"linux-x64", linux_ref}});
  struct Case {
    const char* intent;
    ChannelFile channel;
    std::string_view platform;
    std::string_view running;
    std::optional<LauncherUpdate> expected;
  };
  const std::vector<Case> cases = {
      {"no launcher entry", channel(std::nullopt), kLinux, "1.0.5", std::nullopt},
      {"the running version is not x.y.z", channel(newer), kLinux, "1.0", std::nullopt},
      {"the running version is empty", channel(newer), kLinux, "", std::nullopt},
      {"the offered version is not x.y.z", channel(LauncherRelease("1.0.6.1", newer.Platforms())), kLinux, "1.0.5",
       std::nullopt},
      {"the offered version is the running one", channel(newer), kLinux, "1.0.6", std::nullopt},
      {"the offered version is older", channel(newer), kLinux, "1.0.10", std::nullopt},
      {"no reference for this platform", channel(newer), kWindows, "1.0.5", std::nullopt},
      {"the platform key is exact", channel(newer), "Linux-x64", "1.0.5", std::nullopt},
      {"no platform map at all", channel(LauncherRelease("1.0.6", std::nullopt)), kLinux, "1.0.5", std::nullopt},
      {"newer, compared as numbers", channel(newer), kLinux, "0.9.99",
       LauncherUpdate{"1.0.6", linux_ref}},
      {"newer in the build part", channel(newer), kLinux, "1.0.5", LauncherUpdate{"1.0.6", linux_ref}},
  };
  // Versions compare part by part as numbers: running "1.0.10" is newer than the offered "1.0.6"
  // because 10 > 6, and "0.9.99" is older because 0 < 1 in the first part.
  for (const Case& c : cases) EXPECT_EQ(SelfUpdate::Pick(c.channel, c.platform, c.running), c.expected) << c.intent;
}

// ---------------------------------------------------------------------------------------------

class SelfUpdateDownloadTest : public ::testing::Test {
 protected:
  // The archive's real SHA-256 and length go into the reference, so a download of source_.body
  // verifies unless a test changes one side.
  SelfUpdateDownloadTest() {
    archive_ = Pack({{"zelvomarun-launcher", "#!/bin/sh\n"}, {"libx.so", "library"}});
    source_.body = archive_;
    update_ref_ = LauncherUpdate{"1.0.6", FileRef(Format::LauncherPath("1.0.6", kLinux), Sha256::Hex(archive_),
                                                  static_cast<int64_t>(archive_.size()))};
  }

  // The folder DownloadAsync uses for version 1.0.6 under the work folder.
  fs::path VersionFolder() const { return SelfUpdate::WorkFolder(temp_.Path()) / "1.0.6"; }

  // Collects every progress report and keeps the returned path in result_ for the assertions that
  // follow.
  std::vector<int64_t> Download() {
    std::vector<int64_t> reports;
    result_ = update_.DownloadAsync(update_ref_, [&reports](int64_t n) { reports.push_back(n); }, {});
    return reports;
  }

  TempFolder temp_;
  FakeSource source_;
  // Declared after temp_ and source_, so both exist when this member is constructed, since members
  // are built in declaration order.
  SelfUpdate update_{source_, std::string(kLinux), temp_.Path()};
  Bytes archive_;
  LauncherUpdate update_ref_;
  fs::path result_;
};

TEST_F(SelfUpdateDownloadTest, DownloadsVerifiesAndUnpacks) {
  EXPECT_TRUE(Download().empty()) << "the fake source reports nothing itself";
  EXPECT_EQ(result_, VersionFolder() / "files");
  EXPECT_EQ(source_.paths, std::vector<std::string>{"launcher/1.0.6/linux-x64.tar.zst"});
  // After a download the version folder holds the verified archive and its unpack folder; the part
  // file has been renamed away.
  EXPECT_EQ(FolderNames(VersionFolder()), (std::vector<std::string>{"files", "launcher.tar.zst"}));
  EXPECT_EQ(FolderNames(result_), (std::vector<std::string>{"libx.so", "zelvomarun-launcher"}));
  EXPECT_EQ(ReadText(result_ / "libx.so"), "library");
}

TEST_F(SelfUpdateDownloadTest, TheSizeLimitIsTestedBeforeAnythingIsCreated) {
  // One byte over MaxArchiveBytes is refused before any path is requested or any folder made.
  update_ref_.File = FileRef(update_ref_.File.Path(), update_ref_.File.Sha256(), SelfUpdate::MaxArchiveBytes + 1);
  try {
    Download();
    FAIL() << "a reference above the limit was accepted";
  } catch (const InvalidDataError& error) {
    EXPECT_STREQ(error.what(), "the launcher build is bigger than 268435456 bytes");
  }
  EXPECT_TRUE(source_.paths.empty());
  EXPECT_FALSE(fs::exists(SelfUpdate::WorkFolder(temp_.Path())));

  // Exactly the limit goes on to the download, which then cannot match.
  update_ref_.File = FileRef(update_ref_.File.Path(), update_ref_.File.Sha256(), SelfUpdate::MaxArchiveBytes);
  // Exactly the limit passes the size check; the body is still the small archive, so verification
  // fails after one download.
  EXPECT_THROW(Download(), InvalidDataError);
  EXPECT_EQ(source_.paths.size(), 1u);
}

TEST_F(SelfUpdateDownloadTest, AVerifiedArchiveIsReusedAndTheUnpackFolderRebuilt) {
  // A finished archive with the right hash is reused without a request, while the files folder is
  // emptied and filled again, as the missing "stale" shows.
  temp_.Write(".zm-launcher/1.0.6/launcher.tar.zst", archive_);
  temp_.Write(".zm-launcher/1.0.6/files/stale", "from an earlier attempt");
  EXPECT_TRUE(Download().empty()) << "nothing downloaded, nothing reported";
  EXPECT_TRUE(source_.paths.empty());
  EXPECT_EQ(FolderNames(result_), (std::vector<std::string>{"libx.so", "zelvomarun-launcher"}));
}

TEST_F(SelfUpdateDownloadTest, AnArchiveOnDiskThatDoesNotMatchIsFetchedAgain) {
  Bytes damaged = archive_;
  // One flipped bit in the last byte is enough to change the hash.
  damaged.back() ^= 1;
  temp_.Write(".zm-launcher/1.0.6/launcher.tar.zst", damaged);
  Download();
  EXPECT_EQ(source_.paths.size(), 1u);
  EXPECT_EQ(ReadFileBytes(VersionFolder() / "launcher.tar.zst"), archive_);
}

TEST_F(SelfUpdateDownloadTest, APartFileIsReportedOnceWhenItHoldsOneToAllBytes) {
  const int64_t size = static_cast<int64_t>(archive_.size());
  struct Case {
    const char* intent;
    int64_t part_length;  // -1: no part file
    std::vector<int64_t> reports;
  };
  // Part files of 1 to size bytes are kept and reported once as already downloaded (one byte
  // reports {1}); empty ones or ones longer than the reference report nothing.
  const std::vector<Case> cases = {
      {"no part file", -1, {}},
      {"an empty part file", 0, {}},
      {"one byte", 1, {1}},
      {"all bytes", size, {size}},
      {"longer than the reference", size + 1, {}},
  };
  for (const Case& c : cases) {
    // Each case starts with no work folder, so only its own part file is present.
    fs::remove_all(SelfUpdate::WorkFolder(temp_.Path()));
    if (c.part_length >= 0) temp_.Write(".zm-launcher/1.0.6/launcher.tar.zst.part", std::string(c.part_length, 'p'));
    EXPECT_EQ(Download(), c.reports) << c.intent;
    // The part file never outlives the download, whether it was resumed or dropped.
    EXPECT_FALSE(fs::exists(VersionFolder() / "launcher.tar.zst.part")) << c.intent;
  }
}

TEST_F(SelfUpdateDownloadTest, AWrongDownloadIsDeletedAndNamesTheServerPath) {
  struct Case {
    const char* intent;
    Bytes body;
  };
  Bytes flipped = archive_;
  // One case keeps the length and changes a middle byte, the other drops the last byte; both must
  // fail the hash check.
  flipped[flipped.size() / 2] ^= 0x40;
  Bytes shorter(archive_.begin(), archive_.end() - 1);
  const std::vector<Case> cases = {{"same length, other bytes", flipped}, {"one byte short", shorter}};
  for (const Case& c : cases) {
    source_.body = c.body;
    try {
      Download();
      ADD_FAILURE() << c.intent << ": accepted";
    } catch (const InvalidDataError& error) {
      EXPECT_STREQ(error.what(), "launcher/1.0.6/linux-x64.tar.zst does not match the signed channel file") << c.intent;
    }
    // Nothing of a rejected download is left in the version folder, and a missing folder passes
    // this check too.
    EXPECT_EQ(FolderNames(VersionFolder()), std::vector<std::string>{}) << c.intent;
  }
}

// ---------------------------------------------------------------------------------------------

class SelfUpdateUnpackTest : public ::testing::Test {
 protected:
  // The temp folder itself is the destination, so FolderNames(Destination()) lists exactly what
  // was unpacked.
  fs::path Destination() const { return temp_.Path(); }
  TempFolder temp_;
};

TEST_F(SelfUpdateUnpackTest, WritesEveryEntryAndReturnsTheNamesSorted) {
  Bytes pack = Pack({{"zelvomarun-launcher", "#!/bin/sh\n"}, {"libB.so", "b"}, {"liba.so", "a"}, {"ü.dat", "u"}});
  std::vector<std::string> names = SelfUpdate::UnpackAsync(Stream(pack), Destination(), kLinux, {});
  // The expected order is byte order: 'B' (0x42) sorts before 'a' (0x61), and the UTF-8 "ü" starts
  // with 0xC3, after all ASCII.
  EXPECT_EQ(names, (std::vector<std::string>{"libB.so", "liba.so", "zelvomarun-launcher", "ü.dat"}));
  EXPECT_EQ(ReadText(Destination() / "ü.dat"), "u");
  EXPECT_EQ(ReadText(Destination() / "zelvomarun-launcher"), "#!/bin/sh\n");

  // The executable's name is matched without regard to case, per platform.
  EXPECT_NO_THROW(SelfUpdate::UnpackAsync(Stream(Pack({{"ZelvoMarun-Launcher", "x"}})), Destination(), kLinux, {}));
  EXPECT_NO_THROW(SelfUpdate::UnpackAsync(Stream(Pack({{"zelvomarun.EXE", "x"}})), Destination(), kWindows, {}));
}

TEST_F(SelfUpdateUnpackTest, RefusesEntriesThatBreakTheRules) {
  const Entry exe{"zelvomarun-launcher", "#!/bin/sh\n"};
  struct Case {
    const char* intent;
    std::vector<Entry> entries;
    std::string message;
  };
  // Folders (reported with their stored trailing slash), links, empty files and contiguous or
  // sparse flags all count as not regular. Path parts, a leading "./", device names and trailing
  // dots are not plain names. Hidden names and names repeated but for case share one message.
  const std::vector<Case> cases = {
      {"a folder entry (named as stored)", {exe, {"lib", "", AE_IFDIR}}, "launcher pack: lib/ is not a regular file"},
      {"a symbolic link", {exe, {"libx.so", "", AE_IFLNK}}, "launcher pack: libx.so is not a regular file"},
      {"an empty file", {exe, {"empty.bin", ""}}, "launcher pack: empty.bin is not a regular file"},
      {"a contiguous file", {exe, {"libx.so", "x", AE_IFREG, '7'}}, "launcher pack: libx.so is not a regular file"},
      {"a sparse file", {exe, {"libx.so", "x", AE_IFREG, 'S'}}, "launcher pack: libx.so is not a regular file"},
      {"a leading ./", {{"./zelvomarun-launcher", "x"}}, "launcher pack: ./zelvomarun-launcher is not a plain file name"},
      {"a folder part", {exe, {"a/b", "x"}}, "launcher pack: a/b is not a plain file name"},
      {"a device name", {exe, {"nul.txt", "x"}}, "launcher pack: nul.txt is not a plain file name"},
      {"a trailing dot", {exe, {"lib.", "x"}}, "launcher pack: lib. is not a plain file name"},
      {"a hidden name", {exe, {".config", "x"}}, "launcher pack: .config is refused or there twice"},
      {"names equal but for case", {exe, {"liba.so", "1"}, {"libA.so", "2"}}, "launcher pack: libA.so is refused or there twice"},
      {"the executable twice", {exe, {"ZELVOMARUN-LAUNCHER", "2"}}, "launcher pack: ZELVOMARUN-LAUNCHER is refused or there twice"},
      {"no executable", {{"liba.so", "1"}, {"data.bin", "2"}}, "launcher pack: no zelvomarun-launcher"},
  };
  // A clean destination per case keeps one case's files from reaching the next.
  for (const Case& c : cases) {
    fs::remove_all(Destination());
    fs::create_directories(Destination());
    try {
      SelfUpdate::UnpackAsync(Stream(Pack(c.entries)), Destination(), kLinux, {});
      ADD_FAILURE() << c.intent << ": accepted";
    } catch (const InvalidDataError& error) {
      EXPECT_EQ(error.what(), c.message) << c.intent;
    }
  }
  // The files of an archive without the executable were all written before it failed.
  EXPECT_EQ(FolderNames(Destination()), (std::vector<std::string>{"data.bin", "liba.so"}));
  EXPECT_EQ(ReadText(Destination() / "data.bin"), "2");
}

TEST_F(SelfUpdateUnpackTest, AnArchiveCutShortFailsWithTheDecodersOrTheReadersError) {
  // A first entry of about 200 kB makes both halvings land inside its data, well before libx.so.
  const std::string exe = "#!/bin/sh\n" + std::string(200000, '#');
  const Bytes tar = Tar({{"zelvomarun-launcher", exe}, {"libx.so", "x"}});
  Bytes cut_stream = ReleasePublisher::Compress(tar);
  cut_stream.resize(cut_stream.size() / 2);
  struct Case {
    const char* intent;
    Bytes archive;
    bool io;              // an I/O error rather than invalid data
    std::string message;  // the whole message, or its beginning when it ends in "..."
  };
  // The first case cuts the compressed stream, and the decoder raises IoError; the second
  // compresses half a tar whole, and the tar reader raises InvalidDataError.
  const std::vector<Case> cases = {
      {"a zstd stream cut inside its frame", cut_stream, true, "Premature end of stream"},
      {"a whole zstd frame of a tar cut inside an entry",
       ReleasePublisher::Compress(ByteView(tar).first(tar.size() / 2)), false, "tar: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    fs::remove_all(Destination());
    fs::create_directories(Destination());
    try {
      SelfUpdate::UnpackAsync(Stream(c.archive), Destination(), kLinux, {});
      ADD_FAILURE() << "accepted";
    } catch (const IoError& error) {
      EXPECT_TRUE(c.io) << error.what();
      EXPECT_EQ(std::string(error.what()), c.message);
    } catch (const InvalidDataError& error) {
      EXPECT_FALSE(c.io) << error.what();
      // Dropping the trailing "..." (3 characters) leaves the required prefix, here "tar: ".
      EXPECT_TRUE(std::string(error.what()).starts_with(c.message.substr(0, c.message.size() - 3))) << error.what();
    }
    // Entries after the cut are never reached, so libx.so must not exist.
    EXPECT_FALSE(fs::exists(Destination() / "libx.so")) << "an entry after the cut was written";
  }
}

TEST_F(SelfUpdateUnpackTest, TheWindowsArchiveNeedsItsOwnExecutable) {
  try {
    SelfUpdate::UnpackAsync(Stream(Pack({{"zelvomarun-launcher", "x"}})), Destination(), kWindows, {});
    FAIL() << "accepted";
  } catch (const InvalidDataError& error) {
    EXPECT_STREQ(error.what(), "launcher pack: no ZelvoMarun.exe");
  }
}

// The limit is on declared sizes, tested at each header: an archive declaring exactly the limit
// passes every header and starts writing, one byte more is refused before its entry is created.
// The big entry's data is cut off after its first bytes, so no test writes 768 MiB to disk.
TEST_F(SelfUpdateUnpackTest, DeclaredSizesMayAddUpToExactlyTheLimit) {
  const std::string exe = "#!/bin/sh\n";
  // over 0 makes the declared sizes total exactly MaxUnpackedBytes; over 1 makes them one byte
  // more.
  for (int64_t over : {0, 1}) {
    fs::remove_all(Destination());
    fs::create_directories(Destination());
    // A hand-made entry: its header, then its data padded to one 512-byte block.
    Bytes tar = UstarHeader("zelvomarun-launcher", static_cast<int64_t>(exe.size()));
    Bytes data(512, 0);
    std::copy(exe.begin(), exe.end(), data.begin());
    tar.insert(tar.end(), data.begin(), data.end());
    // With a 10-byte executable and over 0, big.bin declares MaxUnpackedBytes - 10, so the two
    // sizes add up to the limit.
    Bytes big = UstarHeader("big.bin", SelfUpdate::MaxUnpackedBytes - static_cast<int64_t>(exe.size()) + over);
    tar.insert(tar.end(), big.begin(), big.end());
    // Only 4096 data bytes and no end-of-archive blocks follow, so every run ends in an error; the
    // test checks which error it is.
    tar.insert(tar.end(), 4096, 'z');
    try {
      SelfUpdate::UnpackAsync(Stream(ReleasePublisher::Compress(tar)), Destination(), kLinux, {});
      ADD_FAILURE() << "a cut archive was accepted";
    } catch (const std::exception& error) {
      if (over == 0) {
        // At the limit the failure comes from the cut data, not from the size check, and big.bin
        // was already created.
        EXPECT_EQ(std::string(error.what()).find("more than"), std::string::npos) << error.what();
        EXPECT_TRUE(fs::exists(Destination() / "big.bin")) << "the entry at the limit was being written";
      } else {
        EXPECT_STREQ(error.what(), "launcher pack: more than 805306368 bytes");
        EXPECT_FALSE(fs::exists(Destination() / "big.bin"));
      }
    }
  }
}

TEST_F(SelfUpdateUnpackTest, DamagedStreamsAndStopsEndTheUnpack) {
  // A 100000-byte entry, so that half of the compressed stream ends inside its frame.
  Bytes pack = Pack({{"zelvomarun-launcher", std::string(100000, 'x')}});
  Bytes cut(pack.begin(), pack.begin() + static_cast<std::ptrdiff_t>(pack.size() / 2));
  EXPECT_THROW(SelfUpdate::UnpackAsync(Stream(cut), Destination(), kLinux, {}), IoError);
  // Input that does not decode as compressed data is invalid data, not an I/O error.
  EXPECT_THROW(SelfUpdate::UnpackAsync(Stream(ToBytes("not zstd")), Destination(), kLinux, {}),
               InvalidDataError);
  std::stop_source stop;
  // The stop is requested before the call, so the unpack must notice it and throw before it
  // finishes.
  stop.request_stop();
  EXPECT_THROW(SelfUpdate::UnpackAsync(Stream(pack), Destination(), kLinux, stop.get_token()), CancelledError);
}

// ---------------------------------------------------------------------------------------------

class SelfUpdateApplyTest : public ::testing::Test {
 protected:
  // Launcher() is the install folder and Unpacked() the download's files folder, both under the
  // temp root.
  fs::path Launcher() const { return temp_ / "launcher"; }
  fs::path Unpacked() const { return temp_ / "unpacked"; }
  // Each file gets "new <name>" and mode 0600, so any other mode afterwards came from Apply.
  void Unpack(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      temp_.Write("unpacked/" + name, "new " + name);
      fs::permissions(Unpacked() / name, fs::perms(0600));
    }
  }
  TempFolder temp_;
};

TEST_F(SelfUpdateApplyTest, MovesEveryFileWithItsModeAndTheExecutableLast) {
  // "libx.SO" beside "libx.so" shows that only the lower-case .so suffix gets the library mode.
  Unpack({"zelvomarun-launcher", "libx.so", "libx.SO", "data.bin", "notes"});
  // A subfolder in the unpack folder, to show that Apply moves only files.
  fs::create_directories(Unpacked() / "sub");
  temp_.Write("launcher/zelvomarun-launcher", "old launcher");
  temp_.Write("launcher/data.bin", "old data");

  std::vector<std::string> order = SelfUpdate::Apply(Launcher(), Unpacked(), kLinux, false);

  // The other files move in byte order and the executable last. By position the modes are 0644 for
  // data.bin and libx.SO and 0755 for libx.so, notes and the executable.
  EXPECT_EQ(order, (std::vector<std::string>{"data.bin", "libx.SO", "libx.so", "notes", "zelvomarun-launcher"}));
  const std::vector<unsigned> modes = {0644, 0644, 0755, 0755, 0755};
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(ModeOf(Launcher() / order[i]), modes[i]) << order[i];
    EXPECT_EQ(ReadText(Launcher() / order[i]), "new " + order[i]);
  }
  EXPECT_EQ(FolderNames(Unpacked()), std::vector<std::string>{"sub"}) << "subfolders stay where they are";
  // With aside false no work folder appears; FolderNames also yields an empty list for a missing
  // folder.
  EXPECT_EQ(FolderNames(Launcher() / ".zm-launcher"), std::vector<std::string>{}) << "no aside list without aside";
}

TEST_F(SelfUpdateApplyTest, WindowsNamesOrderTheSameAndKeepTheirModes) {
  Unpack({"ZelvoMarun.exe", "a.dll", "zelvomarun.EXE.config"});
  std::vector<std::string> order = SelfUpdate::Apply(Launcher(), Unpacked(), kWindows, false);
  // The Windows executable also moves last, after "zelvomarun.EXE.config", which only shares its
  // stem; win-x64 gets no modes, so all files keep 0600.
  EXPECT_EQ(order, (std::vector<std::string>{"a.dll", "zelvomarun.EXE.config", "ZelvoMarun.exe"}));
  for (const std::string& name : order) EXPECT_EQ(ModeOf(Launcher() / name), 0600u) << name;
}

TEST_F(SelfUpdateApplyTest, AFolderWithoutTheExecutableMovesNothing) {
  // Only the Windows executable name is present, which is not the Linux one, so Apply fails before
  // it creates the launcher folder.
  Unpack({"libx.so", "ZelvoMarun.exe"});
  try {
    SelfUpdate::Apply(Launcher(), Unpacked(), kLinux, false);
    FAIL() << "accepted";
  } catch (const InvalidDataError& error) {
    // The message starts with the unpack folder's path.
    EXPECT_EQ(error.what(), Unpacked().string() + ": no zelvomarun-launcher");
  }
  EXPECT_EQ(FolderNames(Unpacked()), (std::vector<std::string>{"ZelvoMarun.exe", "libx.so"}));
  EXPECT_FALSE(fs::exists(Launcher()));
}

TEST_F(SelfUpdateApplyTest, SettingAsideKeepsTheOldFilesAndListsThem) {
  Unpack({"zelvomarun-launcher", "libx.so", "fresh.bin"});
  temp_.Write("launcher/zelvomarun-launcher", "old launcher");
  temp_.Write("launcher/libx.so", "old library");
  // An old file already at libx.so's aside name, to show that it is replaced.
  temp_.Write("launcher/libx.old.so", "set aside by an earlier update");

  SelfUpdate::Apply(Launcher(), Unpacked(), kLinux, true);

  // The list holds each old file's aside name in move order; fresh.bin had no old file, so nothing
  // is listed for it.
  EXPECT_EQ(ReadText(Launcher() / ".zm-launcher/aside.txt"), "libx.old.so\nzelvomarun-launcher.old\n");
  EXPECT_EQ(ReadText(Launcher() / "libx.old.so"), "old library");
  EXPECT_EQ(ReadText(Launcher() / "zelvomarun-launcher.old"), "old launcher");
  EXPECT_EQ(ReadText(Launcher() / "zelvomarun-launcher"), "new zelvomarun-launcher");
  EXPECT_EQ(ModeOf(Launcher() / "zelvomarun-launcher"), 0755u);
  EXPECT_EQ(ReadText(Launcher() / "fresh.bin"), "new fresh.bin");
  // A new file with no predecessor still gets its platform mode.
  EXPECT_EQ(ModeOf(Launcher() / "fresh.bin"), 0644u);
}

TEST_F(SelfUpdateApplyTest, AsideNamesAFreePathBesideTheFile) {
  struct Case {
    const char* intent;
    std::string file;
    std::string expected;  // a regular expression over the file name
  };
  // taken.old.txt is a file and can be deleted; stuck.old.so is a non-empty folder and cannot be
  // removed as a file.
  temp_.Write("launcher/taken.old.txt", "deletable");
  fs::create_directories(Launcher() / "stuck.old.so" / "inside");
  const std::vector<Case> cases = {
      {"the .old goes before the extension", "libx.so", "libx\\.old\\.so"},
      {"no extension", "notes", "notes\\.old"},
      {"only the last extension counts", "a.tar.gz", "a\\.tar\\.old\\.gz"},
      {"a candidate that exists is deleted and used", "taken.txt", "taken\\.old\\.txt"},
      {"a candidate that cannot be deleted gives a random name", "stuck.so", "stuck\\.old-[0-9a-f]{8}\\.so"},
  };
  for (const Case& c : cases) {
    // AsideName always stays in the file's own folder, even when it falls back to a random name.
    fs::path aside = SelfUpdate::AsideName(Launcher() / c.file);
    EXPECT_EQ(aside.parent_path(), Launcher()) << c.intent;
    EXPECT_TRUE(std::regex_match(aside.filename().string(), std::regex(c.expected))) << c.intent << ": " << aside;
  }
  EXPECT_FALSE(fs::exists(Launcher() / "taken.old.txt"));
  // The deletable candidate went, while the stuck folder and its content were left alone.
  EXPECT_TRUE(fs::exists(Launcher() / "stuck.old.so" / "inside"));
}

// ---------------------------------------------------------------------------------------------

class SelfUpdateCleanupTest : public ::testing::Test {
 protected:
  // The work folder under the launcher folder, where downloads and the aside list live.
  fs::path Work() const { return SelfUpdate::WorkFolder(temp_.Path()); }
  TempFolder temp_;
};

TEST_F(SelfUpdateCleanupTest, KeepsOnlyDownloadsOfNewerVersions) {
  struct Case {
    const char* intent;
    std::string running;
    std::vector<std::string> left;
  };
  // With running 1.0.5 only 1.0.6 is newer; 1.0.4, 1.0.5 and the non-version names go. An
  // unparsable running version removes every folder and then the work folder.
  const std::vector<Case> cases = {
      {"older, equal and other folders go", "1.0.5", {".zm-launcher/1.0.6"}},
      {"an unparsable running version keeps nothing", "1.0", {}},
  };
  for (const Case& c : cases) {
    // Each case rebuilds six version folders, each with a part file.
    for (const char* folder : {"1.0.4", "1.0.5", "1.0.6", "setup", "local", "x"})
      temp_.Write(std::string(".zm-launcher/") + folder + "/launcher.tar.zst.part", "part");
    // Cleanup returns 0 here, as no deletion fails; the resisting-file test below shows a count of
    // 1.
    EXPECT_EQ(SelfUpdate::Cleanup(temp_.Path(), c.running), 0) << c.intent;
    std::vector<std::string> left;
    if (fs::exists(Work()))
      for (const std::string& name : FolderNames(Work())) left.push_back(".zm-launcher/" + name);
    EXPECT_EQ(left, c.left) << c.intent;
    EXPECT_EQ(fs::exists(Work()), !c.left.empty()) << c.intent << ": an empty work folder goes";
    // Clears what is left so the next case starts from the same state.
    fs::remove_all(Work());
  }
}

TEST_F(SelfUpdateCleanupTest, DeletesListedAsideFilesOnce) {
  temp_.Write("a.old", "set aside");
  temp_.Write("sub/b.old", "not directly in the folder");
  temp_.Write("c.txt", "not set aside");
  // The list repeats a.old, has an empty line, a name with a folder part and c.txt; only a.old is
  // deleted, once.
  temp_.Write(".zm-launcher/aside.txt", "a.old\na.old\n\nsub/b.old\nc.txt\n");
  EXPECT_EQ(SelfUpdate::Cleanup(temp_.Path(), "1.0.5"), 0);
  EXPECT_FALSE(fs::exists(temp_ / "a.old"));
  EXPECT_TRUE(fs::exists(temp_ / "sub/b.old"));
  EXPECT_TRUE(fs::exists(temp_ / "c.txt"));
  // After the list goes, the then-empty work folder is removed as well.
  EXPECT_FALSE(fs::exists(Work())) << "the list is deleted, then the empty work folder";
}

TEST_F(SelfUpdateCleanupTest, AFileThatResistsStaysListedAndCounts) {
  fs::create_directories(temp_ / "stuck.old" / "inside");  // a folder: deleting it as a file fails
  temp_.Write(".zm-launcher/aside.txt", "gone.old\nstuck.old\n");
  // gone.old is already missing and is not counted; only stuck.old counts.
  EXPECT_EQ(SelfUpdate::Cleanup(temp_.Path(), "1.0.5"), 1);
  // The list is rewritten to keep only the name that could not be deleted, for the next start to
  // try again.
  EXPECT_EQ(ReadText(Work() / "aside.txt"), "stuck.old\n");
  EXPECT_EQ(FolderNames(Work()), std::vector<std::string>{"aside.txt"});
}

TEST_F(SelfUpdateCleanupTest, NoWorkFolderMeansNothingToDo) {
  // Without a work folder Cleanup reports 0 and creates nothing.
  EXPECT_EQ(SelfUpdate::Cleanup(temp_.Path(), "1.0.5"), 0);
  EXPECT_EQ(FolderNames(temp_.Path()), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------

// Runs body in a forked child whose standard output goes to output; returns the child's exit
// code (or 128 + signal). The child never returns into the test.
int InChild(const fs::path& output, const std::function<int()>& body) {
  // Flushing all stdio buffers before fork keeps buffered output from being written twice, once by
  // each process.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // 91 means the output redirection failed and 92 that the body threw; other codes come from the
    // body or from the new image.
    int code = 90;
    try {
      // O_CLOEXEC covers only this descriptor; the dup2 copy on standard output stays open across
      // exec, so the new image writes into the file.
      int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(91);
      ::close(fd);
      code = body();
    } catch (...) {
      code = 92;
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal reports 128 plus the signal number, as a shell does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class SelfUpdateStartTest : public ::testing::Test {
 protected:
  TempFolder temp_;
};

TEST_F(SelfUpdateStartTest, TheNewImageGetsTheVariableTheArgumentsAndTheFolder) {
  // The script prints the hand-over variable, its physical working folder, each argument in
  // brackets, and whether descriptor 37 is open.
  const fs::path script = test::WriteShellScript(temp_ / "bin/tool",
                                                 "printf '%s\\n' \"$ZM_TEST_HANDOVER\" \"$(pwd -P)\"\n"
                                                 "for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo\n"
                                                 "[ -e /proc/$$/fd/37 ] && echo open || echo closed\n");
  fs::create_directories(temp_ / "caller");
  const std::string caller = fs::canonical(temp_ / "caller").string();
  const std::string own = fs::canonical(temp_ / "bin").string();
  struct Case {
    const char* intent;
    bool change_folder;
    std::string folder;
  };
  const std::vector<Case> cases = {{"the caller's folder is kept", false, caller},
                                   {"the executable's own folder", true, own}};
  for (const Case& c : cases) {
    const fs::path output = temp_ / "output.txt";
    // The child sets the variable to another value first, so the expected output shows that
    // StartInstead overwrote it.
    int code = InChild(output, [&] {
      ::setenv("ZM_TEST_HANDOVER", "old value", 1);
      if (::chdir(caller.c_str()) != 0) return 93;
      // A descriptor some library left inheritable must not reach the new image.
      int fd = ::open("/dev/null", O_RDONLY);
      // Descriptor 37 is opened without close-on-exec, so "closed" in the output means
      // StartInstead closed it.
      if (::dup2(fd, 37) < 0) return 94;
      // An empty argument is included to show that it reaches the new image as "[]".
      SelfUpdate::StartInstead(script, {"--one", "two words", ""}, "ZM_TEST_HANDOVER", "1.0.6", c.change_folder);
      // Reached only if StartInstead returned instead of replacing the image.
      return 95;  // not replaced
    });
    EXPECT_EQ(code, 0) << c.intent;
    EXPECT_EQ(ReadText(output), "1.0.6\n" + c.folder + "\n[--one][two words][]\nclosed\n") << c.intent;
  }
}

TEST_F(SelfUpdateStartTest, TheNewImageStartsWithTheDefaultSignalMaskAndDispositions) {
  const fs::path output = temp_ / "status.txt";
  int code = InChild(output, [] {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    // Both a blocked mask and an ignored disposition survive exec, so zero masks in the new image
    // mean StartInstead reset them.
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
    ::signal(SIGUSR1, SIG_IGN);
    SelfUpdate::StartInstead("/usr/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}, "ZM_TEST_HANDOVER",
                             "x", false);
    return 95;
  });
  EXPECT_EQ(code, 0);
  // grep prints the new image's own /proc status lines; all-zero SigBlk and SigIgn show the
  // defaults.
  EXPECT_EQ(ReadText(output), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(SelfUpdateStartTest, WhenExecFailsTheFolderIsRestoredAndASeparateStartIsTried) {
  // A data file that exec refuses, so both the exec and the separate start fail.
  const fs::path plain = temp_.Write("bin/not-runnable", "data, not a program");
  fs::create_directories(temp_ / "caller");
  const std::string caller = fs::canonical(temp_ / "caller").string();
  const fs::path output = temp_ / "output.txt";
  int code = InChild(output, [&] {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
    if (::chdir(caller.c_str()) != 0) return 93;
    try {
      SelfUpdate::StartInstead(plain, {}, "ZM_TEST_HANDOVER", "x", true);
      // Only a ProcessStartError is accepted; a normal return gives 96.
      return 96;  // the separate start cannot have succeeded either
    } catch (const ProcessStartError&) {
    }
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, nullptr, &now);
    // After the failure the SIGINT block set before the call must be back, otherwise the child
    // exits with 97.
    if (sigismember(&now, SIGINT) != 1) return 97;  // the mask came back
    // change_folder was true, so this also checks that the caller's folder is restored.
    return fs::current_path() == caller ? 0 : 98;
  });
  EXPECT_EQ(code, 0);
}

// ---------------------------------------------------------------------------------------------

// A launcher build published on the test server goes the whole way: picked from the channel,
// downloaded, unpacked, applied over an older launcher and started with the hand-over variable;
// the next start's clean-up removes the version folder.
TEST(SelfUpdateEndToEndTest, ABuildFromTheServerReplacesTheLauncherAndStarts) {
  TempFolder temp;
  // Publishes under temp/server; the HTTP server below serves that folder.
  ReleasePublisher publisher(temp / "server");
  const std::string script =
      "#!/bin/sh\n"
      "out=\"$(dirname \"$0\")/ran.txt\"\n"
      "printf '%s\\n' \"$ZM_LAUNCHER_UPDATED\" > \"$out\"\n"
      "for a in \"$@\"; do printf '[%s]' \"$a\" >> \"$out\"; done\n";
  FileRef ref = publisher.PublishLauncher(
      "1.0.6", {{"zelvomarun-launcher", test::FileSpec::File(script)}, {"libshaper.so", test::FileSpec::File("lib")}});
  ChannelFile channel(1, "stable", 1, "2025.1.1.1", Timestamp(), false, 0, FileRefMap{}, std::nullopt,
                      LauncherRelease("1.0.6", FileRefMap{{"linux-x64", ref}}));
  const fs::path launcher = temp / "launcher";
  // The old launcher exits with 7, so exit code 0 later shows that the new file was run.
  temp.Write("launcher/zelvomarun-launcher", "#!/bin/sh\nexit 7\n");

  std::optional<LauncherUpdate> update = SelfUpdate::Pick(channel, kLinux, "1.0.5");
  ASSERT_TRUE(update);
  fs::path unpacked;
  int64_t reported = 0;
  {
    // The server lives only for the download; Apply and the start work from local files once it is
    // gone.
    test::TestHttpServer server;
    server.ServeFolder(publisher.Root());
    HttpSource source(server.BaseUrl(), nullptr, std::chrono::milliseconds(10));
    SelfUpdate self(source, std::string(kLinux), launcher);
    unpacked = self.DownloadAsync(*update, [&reported](int64_t n) { reported += n; }, {});
    // The archive was requested exactly once.
    EXPECT_EQ(server.RequestsFor(ref.Path()).size(), 1u);
  }
  // The progress reports add up to the archive's full size.
  EXPECT_EQ(reported, ref.Size());
  EXPECT_EQ(SelfUpdate::Apply(launcher, unpacked, kLinux, false),
            (std::vector<std::string>{"libshaper.so", "zelvomarun-launcher"}));

  const fs::path exe = launcher / SelfUpdate::ExecutableName(kLinux);
  int code = InChild(temp / "stdout.txt", [&] {
    // The hand-over variable gets the picked version, which the script writes as its first line.
    SelfUpdate::StartInstead(exe, {"--check", "a b"}, "ZM_LAUNCHER_UPDATED", update->Version, false);
    return 95;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadText(launcher / "ran.txt"), "1.0.6\n[--check][a b]");

  // With 1.0.6 running, the 1.0.6 download is no longer newer, so Cleanup removes it and the empty
  // work folder.
  EXPECT_EQ(SelfUpdate::Cleanup(launcher, "1.0.6"), 0);
  EXPECT_FALSE(fs::exists(SelfUpdate::WorkFolder(launcher)));
}

}  // namespace
}  // namespace zm
