/*
 * Exercises the download step of the Installer against a local HTTP server. A ReleasePublisher
 * writes signed releases, packs, objects and patches under a temporary server folder, and
 * TestHttpServer serves that folder and logs every request. Each test builds an UpdatePlan with
 * PlanFor, runs DownloadAsync into a client folder, and then checks four things: the staged files,
 * the server's request log, the engine counters read through EngineOf, and the leftover transfer
 * files. Looping tests point `client` at a fresh folder and call MakeInstaller again, so cases
 * share no staging or counters. The FileTests at the end call Staging::Verified and
 * Staging::Present directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/release_publisher.h"
#include "support/temp_folder.h"
#include "support/test_http_server.h"
#include "support/test_signing.h"
#include "updates/common/errors.h"
#include "updates/documents/server_layout.h"
#include "updates/installer/client_layout.h"
#include "updates/installer/engine.h"
#include "updates/installer/installer.h"
#include "updates/installer/staging.h"
#include "updates/network/http_source.h"
#include "updates/security/hashing.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test::FileSpec;
using test::ReleasePublisher;

// Content that zstd cannot shrink, so that objects are about as big as their files.
std::string Noise(std::size_t size, uint32_t seed) {
  // A fixed seed makes the content repeatable. SecondRunTransfersOnlyTheRemainder relies on this:
  // it writes Noise(100000, 1) as a staged a.bin that equals the published a.bin byte for byte.
  std::mt19937 random(seed);
  std::string text(size, '\0');
  // Each byte comes from one draw of the generator, so the text has no runs that zstd could
  // shrink.
  for (auto& c : text) c = static_cast<char>(random());
  return text;
}

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, so
// callers check fs::exists first when that matters.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Creates the parent folders first, so tests can plant files deep inside staging. The trunc flag
// replaces any earlier content.
void WriteText(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every progress report, with the threads that made them.
struct Reports {
  // Guards `all` and `threads`, because the installer may call the callback from several worker
  // threads at once.
  std::mutex mutex;
  std::vector<InstallProgress> all;
  std::set<std::thread::id> threads;

  // The lambda captures `this`, so the Reports object must outlive every call the installer makes
  // to it.
  InstallProgressCallback Callback() {
    return [this](const InstallProgress& progress) {
      std::lock_guard lock(mutex);
      all.push_back(progress);
      threads.insert(std::this_thread::get_id());
    };
  }
  // Every report seen here must belong to the Downloading phase and keep the per-file and overall
  // counts within their totals. The file counters stay at zero throughout this phase.
  void ExpectWithinTotals() {
    std::lock_guard lock(mutex);
    for (const auto& p : all) {
      EXPECT_EQ(p.Phase, InstallPhase::Downloading);
      EXPECT_LE(p.Done, p.Total);
      EXPECT_LE(p.FileDone, p.FileTotal);
      EXPECT_EQ(p.Files, 0);
      EXPECT_EQ(p.FilesTotal, 0);
    }
  }
  // Matches on the exact File name. Pack transfers report under names such as "base pack", not
  // under the names of the files inside them.
  std::vector<InstallProgress> For(std::string_view file) {
    std::lock_guard lock(mutex);
    std::vector<InstallProgress> found;
    for (const auto& p : all)
      if (p.File == file) found.push_back(p);
    return found;
  }
};

// The fixture owns one publisher, one server and one installer. Cases that need a clean client
// repoint `client` and rebuild the installer.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Everything the publisher publishes or Puts becomes reachable on the server under the same
    // relative path.
    server.ServeFolder(publisher.Root());
    MakeInstaller(8);
  }

  void MakeInstaller(int32_t parallelism) {
    // Each call builds a new source and a new installer, replacing the previous one, so counters
    // read through EngineOf belong only to the installer built last.
    auto source = std::make_shared<HttpSource>(server.BaseUrl(), nullptr, 1ms);
    installer = std::make_unique<Installer>(
        source, "linux-x64", test::TestReleaseKeys(),
        [this](const std::string& line) {
          // Log lines can arrive from worker threads, so they are appended under log_mutex. The
          // pack tests later compare the whole `log` vector.
          std::lock_guard lock(log_mutex);
          log.push_back(line);
        },
        parallelism);
  }

  const Manifest& Publish(const std::string& version, test::FileSpecs files, int packs = 0) {
    test::ReleaseSpec spec;
    spec.version = version;
    spec.files = std::move(files);
    // Passes the number of packs to the publisher; the default of zero means the release has no
    // packs.
    spec.packs = packs;
    return publisher.Publish(spec);
  }

  // The plan a check would make for the published version: every file that is not a link is
  // fetched; a first install with packs uses them.
  UpdatePlan PlanFor(const std::string& version, std::optional<InstalledState> installed = std::nullopt,
                     bool packs = false) {
    // The byte estimate adds each fetched file's patch size if the installed copy's hash has a
    // patch, and its compressed size Z otherwise. With installed 1.0 and 2.0's data.bin listing a
    // patch from 1.0's hash, Bytes becomes that patch's size.
    UpdatePlan plan;
    test::ChannelSpec channel;
    channel.version = version;
    plan.Channel = publisher.WriteChannel(channel);
    const Manifest& manifest = publisher.ManifestOf(version);
    plan.Files = *manifest.Files();
    for (const auto& [path, entry] : *manifest.Files()) {
      // Links stay in plan.Files but never enter Fetch, so they are neither requested nor staged.
      if (entry.Link()) continue;
      plan.Fetch.Set(path, entry);
      // The installed file is looked up only when there is an installed state that lists files; a
      // first install finds no old entry and so no patch.
      const FileEntry* old = installed && installed->Files() ? installed->Files()->Find(path) : nullptr;
      const int64_t* patch = old && entry.Patches() ? entry.Patches()->Find(old->Sha256().Hex()) : nullptr;
      plan.Bytes += patch ? *patch : entry.Z();
    }
    // When packs are taken, Bytes is replaced by the total size of all packs, while Fetch still
    // lists every non-link file.
    if (packs && manifest.Packs()) {
      plan.Packs = *manifest.Packs();
      plan.Bytes = 0;
      for (const auto& pack : plan.Packs) plan.Bytes += pack.Size();
    }
    plan.Installed = std::move(installed);
    return plan;
  }

  InstalledState InstalledOf(const std::string& version) {
    // Builds an installed state that lists exactly the manifest files of the given version, for
    // the "linux-x64" platform used by the installer.
    return InstalledState(1, version, 1, "linux-x64", Timestamp::UtcNow(), *publisher.ManifestOf(version).Files());
  }

  void Download(const UpdatePlan& plan, const InstallProgressCallback& progress = {}, std::stop_token token = {}) {
    // Tests read staging as soon as this returns and expect failures to be thrown from it, so they
    // treat the call as finished when it returns.
    installer->DownloadAsync(client, plan, progress, token);
  }

  // Staging is laid out as StagingRoot/<version>/files/<path> for staged files and
  // StagingRoot/<version>/download/<name> for transfers.
  fs::path Version(const std::string& version) const { return ClientLayout::StagingRoot(client) / version; }
  fs::path Staged(const std::string& version, const std::string& path) const {
    return Version(version) / "files" / path;
  }
  fs::path Transfer(const std::string& version, const std::string& name) const {
    return Version(version) / "download" / name;
  }

  int RequestsUnder(std::string_view prefix) const {
    int n = 0;
    // Each request whose path starts with the prefix adds one, since the bool converts to 0 or 1.
    for (const auto& request : server.Requests()) n += request.path.starts_with(prefix);
    return n;
  }

  // Members are built in order, so `temp` exists before the publisher folder and the client path
  // that are derived from it.
  test::TempFolder temp;
  ReleasePublisher publisher{temp / "server"};
  test::TestHttpServer server;
  fs::path client = temp / "client";
  std::unique_ptr<Installer> installer;
  std::mutex log_mutex;
  std::vector<std::string> log;
};

TEST_F(DownloadTest, EmptyFetchCleansStagingTouchesNoPackAndReportsOnce) {
  // The release has one pack, so PlanFor with packs=true fills plan.Packs; clearing Fetch then
  // checks that packs alone start no transfer.
  Publish("2.0", {{"a.txt", FileSpec::File("alpha")}, {"b.txt", FileSpec::File("beta")}}, 1);
  UpdatePlan plan = PlanFor("2.0", std::nullopt, true);
  plan.Fetch = {};
  // An arbitrary estimate. The single report must carry 1234 as both Done and Total, so the total
  // comes from the plan.
  plan.Bytes = 1234;
  const fs::path root = ClientLayout::StagingRoot(client);
  // Leaves behind folders of another version, of a repair and of a rollback, plus a part file
  // inside the current version's download folder. All of these are expected to disappear, while
  // the plain file at the staging root must stay.
  for (const char* stale : {"1.0/files/x", "repair/x", "rolled-back-1.5/x", "2.0/download/left.part"})
    WriteText(root / stale, "old");
  WriteText(root / "notes.txt", "a plain file stays");

  Reports reports;
  Download(plan, reports.Callback());

  EXPECT_FALSE(fs::exists(root / "1.0"));
  EXPECT_FALSE(fs::exists(root / "repair"));
  EXPECT_FALSE(fs::exists(root / "rolled-back-1.5"));
  EXPECT_TRUE(fs::exists(root / "notes.txt"));
  EXPECT_TRUE(fs::is_directory(Version("2.0") / "files"));
  EXPECT_FALSE(fs::exists(Version("2.0") / "download"));
  // With nothing to fetch, neither a pack nor an object is requested.
  EXPECT_TRUE(server.Requests().empty());
  // Exactly one report reaches the callback, with no file name and every file counter at zero.
  EXPECT_EQ(reports.all, (std::vector<InstallProgress>{{InstallPhase::Downloading, 1234, 1234, std::nullopt, 0, 0, 0, 0}}));
}

TEST_F(DownloadTest, FirstInstallTakesPacksThenFetchesWhatNoPackHolds) {
  test::FileSpecs files;
  // Seven noise files of 3000 to 3006 bytes, split by the publisher into two packs. The expected
  // log shows four files in the base pack and three in pack2.
  for (int i = 0; i < 7; ++i)
    files.emplace_back("data/" + std::to_string(i) + ".bin", FileSpec::File(Noise(3000 + i, i)));
  files.emplace_back("logs/empty.txt", FileSpec::File(""));  // empty files never go into packs
  // The link shares data/0.bin's target but must not be staged as a file.
  files.emplace_back("link", FileSpec::Link("data/0.bin"));
  const Manifest& manifest = Publish("1.0", files, 2);
  UpdatePlan plan = PlanFor("1.0", std::nullopt, true);

  Reports reports;
  Download(plan, reports.Callback());

  for (const auto& [path, entry] : plan.Fetch) EXPECT_TRUE(Staging::Verified(Staged("1.0", path), entry)) << path;
  const auto requests = server.Requests();
  // Both packs are requested first, and only then the empty file's object, which no pack holds.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_THAT(requests[0].path, HasSubstr("packs/"));
  EXPECT_THAT(requests[1].path, HasSubstr("packs/"));
  EXPECT_EQ(requests[2].path, Format::ObjectPath(plan.Fetch.at("logs/empty.txt").Sha256().Hex()));
  // FromPacks counts the seven files taken from packs. The empty file comes from its object, so it
  // is not counted there.
  EXPECT_EQ(EngineOf(*installer).FromPacks(), 7);
  // Downloaded adds the two pack sizes and the empty file's compressed size Z.
  EXPECT_EQ(EngineOf(*installer).Downloaded(),
            (*manifest.Packs())[0].Size() + (*manifest.Packs())[1].Size() + plan.Fetch.at("logs/empty.txt").Z());
  EXPECT_THAT(log, ::testing::ElementsAre("pack base: 4 files", "pack pack2: 3 files"));
  EXPECT_FALSE(fs::exists(Version("1.0") / "download"));
  EXPECT_FALSE(fs::exists(Staged("1.0", "link")));
  reports.ExpectWithinTotals();
  // A pack's reports are named "<name> pack", and the base pack's last report has transferred its
  // whole size.
  EXPECT_EQ(reports.For("base pack").back().FileDone, (*manifest.Packs())[0].Size());
}

TEST_F(DownloadTest, PackEntriesAreCheckedBeforeUse) {
  Publish("1.0", {{"a.txt", FileSpec::File("alpha")}, {"b.txt", FileSpec::File("beta")}});
  struct Case {
    const char* intent;
    std::vector<test::TarEntrySpec> entries;
    // In the error cases the expected text only has to appear inside the exception message.
    std::optional<std::string> error;  // a part of the message, or none for success
  };
  using Entry = test::TarEntrySpec;
  // In each case the pack is meant to supply a.txt only. Names the plan does not fetch are skipped
  // unless their path is refused, and a wanted entry must be a regular file with the signed
  // content.
  const std::vector<Case> cases = {
      {"an entry that is not wanted is passed over", {Entry::File("extra.txt", "x"), Entry::File("a.txt", "alpha")},
       std::nullopt},
      {"a folder entry is passed over", {Entry::File("dir/", ""), Entry::File("a.txt", "alpha")}, std::nullopt},
      {"an absolute name fails although not wanted",
       {Entry::File("/tmp/evil.txt", "x"), Entry::File("a.txt", "alpha")}, "refused path"},
      {"a .. segment fails although not wanted",
       {Entry::File("x/../../evil.txt", "x"), Entry::File("a.txt", "alpha")}, "refused path"},
      {"a wanted symbolic link fails", {Entry::Link("a.txt", "b.txt")}, "pack custom: a.txt is not a regular file"},
      {"a wanted empty entry fails", {Entry::File("a.txt", "")}, "pack custom: a.txt is not a regular file"},
      {"a wanted contiguous file fails", {{"a.txt", "alpha", '7'}}, "pack custom: a.txt is not a regular file"},
      {"a wanted sparse file fails", {{"a.txt", "alpha", 'S'}}, "pack custom: a.txt is not a regular file"},
      {"the old-style NUL flag is a regular file", {{"a.txt", "alpha", '\0'}}, std::nullopt},
      {"a wanted entry of other content fails", {Entry::File("a.txt", "alphX")},
       "a.txt does not match the signed release"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    // A new client folder and installer for each case keep staging and FromPacks apart.
    client = temp / ("client" + std::to_string(++round));
    MakeInstaller(8);
    server.ClearRequests();
    // Builds a tar pack from the case's entries and stores it at the path derived from its own
    // SHA-256, so the pack's hash itself is correct.
    Bytes pack = ReleasePublisher::MakePack(c.entries);
    const std::string sha = Sha256::Hex(pack);
    publisher.Put(Format::PackPath(sha), pack);
    UpdatePlan plan = PlanFor("1.0");
    // b.txt is removed from Fetch, so only a.txt is wanted from the pack.
    plan.Fetch.Remove("b.txt");
    // The name "custom" is the one that appears in the expected messages, such as "pack custom:
    // a.txt is not a regular file".
    plan.Packs = {PackRef("custom", sha, static_cast<int64_t>(pack.size()), 2, 10)};

    if (c.error) {
      try {
        Download(plan);
        ADD_FAILURE() << "no error";
      } catch (const InvalidDataError& error) {
        EXPECT_THAT(error.what(), HasSubstr(*c.error));
      }
    } else {
      Download(plan);
      EXPECT_TRUE(Staging::Verified(Staged("1.0", "a.txt"), plan.Fetch.at("a.txt")));
      // On success the pack supplied a.txt, so no object is requested.
      EXPECT_EQ(RequestsUnder("objects/"), 0);
      EXPECT_EQ(EngineOf(*installer).FromPacks(), 1);
    }
    // These checks run in every case: no unwanted entry is staged, b.txt never appears, and
    // nothing from an evil path is written either outside staging or into the version folder.
    EXPECT_FALSE(fs::exists(Staged("1.0", "extra.txt")));
    EXPECT_FALSE(Staging::Present(Staged("1.0", "b.txt")));
    // The content is compared as well, so an unrelated /tmp/evil.txt with other content does not
    // fail the check.
    EXPECT_FALSE(fs::exists("/tmp/evil.txt") && ReadText("/tmp/evil.txt") == "x");
    EXPECT_FALSE(fs::exists(Version("1.0") / "evil.txt"));
  }
}

TEST_F(DownloadTest, PatchRouteOnlyForTheInstalledContent) {
  const std::string v1 = Noise(20000, 1);
  std::string v2 = v1;
  // v2 keeps v1's length of 20000 bytes and only changes the 100 bytes at offset 5000, so the
  // publisher can offer a patch from v1 to v2.
  v2.replace(5000, 100, std::string(100, 'x'));
  Publish("1.0", {{"data.bin", FileSpec::File(v1)}});
  Publish("2.0", {{"data.bin", FileSpec::File(v2)}});
  const FileEntry& old_entry = publisher.EntryOf("1.0", "data.bin");
  const FileEntry& new_entry = publisher.EntryOf("2.0", "data.bin");
  // The patch lives at one path on the server, while its transfer on the client is named "<old
  // hash>-<new hash>.patch".
  const std::string patch_path = Format::PatchPath(old_entry.Sha256().Hex(), new_entry.Sha256().Hex());
  const std::string patch_file = old_entry.Sha256().Hex() + "-" + new_entry.Sha256().Hex() + ".patch";
  std::string changed = v1;
  // Flipping one bit keeps the length but changes the hash, so the installed copy no longer
  // matches 1.0.
  changed[10] ^= 1;

  struct Case {
    const char* intent;
    std::optional<std::string> local;  // the client's copy; none: missing
    bool wrong_patch = false;          // the server's patch gives other content of the right size
    bool beyond_limit = false;         // the release says the file is above the patch limit
    // The expected numbers of requests for the patch and for the whole object.
    int patch_requests;
    int object_requests;
    std::optional<std::string> error;
    int wrong_size = 0;  // the server's patch gives one byte more (1) or less (-1) than the release's file
  };
  // In each case the patch is used only when the local copy matches the installed hash. A bad
  // patch fails without falling back to the object, and a wrong local copy is fetched whole.
  const std::vector<Case> cases = {
      {"the installed copy is patched", v1, false, false, 1, 0, std::nullopt},
      // The staged file is made at the signed size before the decode: neither a longer nor a
      // shorter result may leave it (or its reserved zeros) behind, nor the patch.
      {"a patch of a longer result fails", v1, false, false, 1, 0, "zstd: Destination buffer is too small", 1},
      {"a patch of a shorter result fails", v1, false, false, 1, 0,
       "the patch produced " + std::to_string(v2.size() - 1) + " bytes instead of " + std::to_string(v2.size()), -1},
      {"a copy the user changed comes whole", changed, false, false, 0, 1, std::nullopt},
      {"a copy of another length comes whole", v1 + "!", false, false, 0, 1, std::nullopt},
      {"a missing copy comes whole", std::nullopt, false, false, 0, 1, std::nullopt},
      {"a patch of the wrong result fails and the object is not tried", v1, true, false, 1, 0,
       "data.bin: the patched file does not match the signed release"},
      {"a file above the patch limit comes whole", v1, false, true, 0, 1,
       "data.bin does not match the signed release"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    client = temp / ("client" + std::to_string(++round));
    MakeInstaller(8);
    // The local copy sits where the installed file lives, directly under the client folder.
    if (c.local) WriteText(client / "data.bin", *c.local);
    // Installed 1.0 makes the plan's data.bin entry carry a patch keyed by v1's hash.
    UpdatePlan plan = PlanFor("2.0", InstalledOf("1.0"));
    FileEntry entry = plan.Fetch.at("data.bin");
    // The real patch is saved so it can be restored at the end of each round.
    Bytes right_patch = ReadFileBytes(publisher.PathOf(patch_path));
    // Builds a patch from v1 to some other content, but keeps the entry's Size, Sha256 and Z for
    // v2. With wrong_size 1 the decode needs 20001 bytes in a 20000-byte file and zstd fails. With
    // -1 it gives "the patch produced 19999 bytes instead of 20000".
    if (c.wrong_patch || c.wrong_size != 0) {
      std::string other = v2;
      if (c.wrong_patch) other[0] ^= 1;
      if (c.wrong_size > 0) other += "+";
      if (c.wrong_size < 0) other.pop_back();
      Bytes patch = ReleasePublisher::MakePatch(AsBytes(v1), AsBytes(other));
      publisher.Put(patch_path, patch);
      PatchMap patches;
      patches.Set(old_entry.Sha256().Hex(), static_cast<int64_t>(patch.size()));
      // The patch map is rebuilt so the patch size in the entry matches the replacement patch on
      // the server.
      entry = FileEntry(entry.Size(), entry.Sha256(), entry.Z(), std::nullopt, std::nullopt, std::nullopt, patches);
    }
    // The size is raised above the patch limit, so the whole object is fetched. That object cannot
    // match the raised size, so this case ends in the mismatch error after one object request.
    if (c.beyond_limit)
      entry = FileEntry(int64_t{2147483648}, entry.Sha256(), entry.Z(), std::nullopt, std::nullopt, std::nullopt,
                        entry.Patches());
    plan.Fetch.Set("data.bin", entry);
    server.ClearRequests();

    if (c.error) {
      try {
        Download(plan);
        ADD_FAILURE() << "no error";
      } catch (const InvalidDataError& error) {
        // The whole message is compared, not just a part of it.
        EXPECT_EQ(std::string(error.what()), *c.error);
      }
      // A complete transfer that gave the wrong file is fetched afresh next time.
      EXPECT_FALSE(fs::exists(Transfer("2.0", patch_file)));
      EXPECT_FALSE(fs::exists(Transfer("2.0", new_entry.Sha256().Hex() + ".zst")));
      // When a patch was attempted and failed, no staged data.bin may remain.
      if (c.patch_requests > 0) {
        EXPECT_FALSE(Staging::Present(Staged("2.0", "data.bin"))) << "a staged file of the failed patch stayed";
      }
    } else {
      Download(plan);
      EXPECT_TRUE(Staging::Verified(Staged("2.0", "data.bin"), new_entry));
      EXPECT_EQ(EngineOf(*installer).Patched(), c.patch_requests);
    }
    EXPECT_EQ(static_cast<int>(server.RequestsFor(patch_path).size()), c.patch_requests);
    EXPECT_EQ(static_cast<int>(server.RequestsFor(Format::ObjectPath(new_entry.Sha256().Hex())).size()), c.object_requests);
    if (c.local) {
      // The installed copy is only read, never written, in every case.
      EXPECT_EQ(ReadText(client / "data.bin"), *c.local) << "the client's copy must not change";
    }
    // Restores the real patch so the next case starts from the published release.
    publisher.Put(patch_path, right_patch);
  }
}

// A complete patch from an earlier run (or an equal file's fetch) is decoded while the installed
// copy is still being hashed; the hash still decides: a copy the user changed is fetched whole,
// whatever the decode made of it, and the patch is not blamed for it.
TEST_F(DownloadTest, APatchFromBeforeIsDecodedBesideTheCopysHashAndTheHashDecides) {
  // A 300000-byte file with 500 bytes replaced at offset 100000 yields a patch much smaller than
  // the object.
  const std::string v1 = Noise(300000, 3);
  std::string v2 = v1;
  v2.replace(100000, 500, Noise(500, 4));
  Publish("1.0", {{"data.bin", FileSpec::File(v1)}});
  Publish("2.0", {{"data.bin", FileSpec::File(v2)}});
  const FileEntry& old_entry = publisher.EntryOf("1.0", "data.bin");
  const FileEntry& new_entry = publisher.EntryOf("2.0", "data.bin");
  const std::string patch_path = Format::PatchPath(old_entry.Sha256().Hex(), new_entry.Sha256().Hex());
  const std::string patch_file = old_entry.Sha256().Hex() + "-" + new_entry.Sha256().Hex() + ".patch";
  std::string same_length = v1;
  // Same length as v1 but a different hash, so only hashing the copy can tell it apart.
  same_length[200000] ^= 1;
  struct Case {
    const char* intent;
    std::string local;
    int patched;
    int object_requests;
  };
  int round = 0;
  for (const Case& c : {Case{"the installed copy is patched", v1, 1, 0},
                        Case{"a copy the user changed comes whole", same_length, 0, 1}}) {
    SCOPED_TRACE(c.intent);
    client = temp / ("client" + std::to_string(++round));
    MakeInstaller(8);
    WriteText(client / "data.bin", c.local);
    const UpdatePlan plan = PlanFor("2.0", InstalledOf("1.0"));
    // Transfer with an empty name gives a path inside the download folder; its parent is the
    // folder that must exist before the copy.
    fs::create_directories(Transfer("2.0", "").parent_path());
    // Planting the complete patch makes it look like the transfer of an earlier run.
    fs::copy_file(publisher.PathOf(patch_path), Transfer("2.0", patch_file));
    server.ClearRequests();
    Download(plan);
    EXPECT_TRUE(Staging::Verified(Staged("2.0", "data.bin"), new_entry));
    EXPECT_EQ(EngineOf(*installer).Patched(), c.patched);
    // In both cases the planted patch is either used or dropped, and the patch is never requested
    // again.
    EXPECT_EQ(server.RequestsFor(patch_path).size(), 0u);
    EXPECT_EQ(static_cast<int>(server.RequestsFor(Format::ObjectPath(new_entry.Sha256().Hex())).size()),
              c.object_requests);
    // Neither case may change the installed copy.
    EXPECT_EQ(ReadText(client / "data.bin"), c.local) << "the client's copy must not change";
  }
}

TEST_F(DownloadTest, ObjectThatFailsItsCheckIsFetchedAfreshNextTime) {
  const std::string content = Noise(30000, 7);
  Publish("1.0", {{"f.bin", FileSpec::File(content)}});
  const FileEntry published = publisher.EntryOf("1.0", "f.bin");
  const std::string object_path = Format::ObjectPath(published.Sha256().Hex());
  // The right object is kept so each case can restore it for the second run.
  const Bytes right = ReadFileBytes(publisher.PathOf(object_path));
  Bytes cut = right;
  // Removes the last four bytes of a valid zstd frame.
  cut.resize(cut.size() - 4);

  struct Case {
    const char* intent;
    Bytes object;
    std::string error;
  };
  // Each case stores a bad object under the real object's path. The last two fail inside zstd
  // itself, so their message is zstd's, not the mismatch.
  const std::vector<Case> cases = {
      {"an object one byte short", ReleasePublisher::Compress(AsBytes(content.substr(0, content.size() - 1))),
       "f.bin does not match the signed release"},
      {"an object that would decompress far beyond its size",
       ReleasePublisher::Compress(AsBytes(std::string(64 << 20, 'z'))), "f.bin does not match the signed release"},
      {"bytes that are not zstd", ToBytes("these bytes are not a zstd frame at all"), "zstd: Unknown frame descriptor"},
      {"a frame cut short", cut, "Premature end of stream"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    client = temp / ("client" + std::to_string(++round));
    MakeInstaller(8);
    publisher.Put(object_path, c.object);
    UpdatePlan plan = PlanFor("1.0");
    const FileEntry entry = plan.Fetch.at("f.bin");
    // Z is set to the bad object's real size, so the transfer completes and only the decode or the
    // content check can fail.
    plan.Fetch.Set("f.bin", FileEntry(entry.Size(), entry.Sha256(), static_cast<int64_t>(c.object.size())));
    server.ClearRequests();
    try {
      Download(plan);
      ADD_FAILURE() << "no error";
    } catch (const Error& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
    // Neither the complete transfer nor a part file survives, so the next run cannot reuse the bad
    // bytes.
    EXPECT_FALSE(fs::exists(Transfer("1.0", published.Sha256().Hex() + ".zst")));
    EXPECT_FALSE(fs::exists(Transfer("1.0", published.Sha256().Hex() + ".zst.part")));
    EXPECT_FALSE(Staging::Verified(Staged("1.0", "f.bin"), published));
    // The staged file never grows past the 30000 signed bytes, even for the frame that expands to
    // 64 MiB.
    EXPECT_LE(fs::file_size(Staged("1.0", "f.bin")), content.size()) << "wrote past the signed size";

    publisher.Put(object_path, right);
    Download(PlanFor("1.0"));
    EXPECT_TRUE(Staging::Verified(Staged("1.0", "f.bin"), published));
    // One request for the bad object and one fresh request after the right object is restored.
    EXPECT_EQ(server.RequestsFor(object_path).size(), 2u);
  }
}

TEST_F(DownloadTest, APartFileThatCannotBeContinuedNeverStandsInALaterRunsWay) {
  const std::string content = Noise(200000, 11);
  Publish("1.0", {{"f.bin", FileSpec::File(content)}});
  const FileEntry entry = PlanFor("1.0").Fetch.at("f.bin");
  const std::string object_path = Format::ObjectPath(entry.Sha256().Hex());
  const Bytes right = ReadFileBytes(publisher.PathOf(object_path));
  const int64_t z = entry.Z();
  // The part file in the resume cases holds the first half of the compressed object, Z/2 bytes.
  const int64_t half = z / 2;
  const std::string part_name = entry.Sha256().Hex() + ".zst.part";
  // What a server that is not the release's own sends: more bytes than the object has, of
  // something else, with no length to tell beforehand.
  const std::string other = Noise(static_cast<std::size_t>(z) * 2, 12);

  struct Case {
    const char* intent;
    bool part;              // the first run finds the object's first half in a part file
    test::HttpFault fault;  // what the first run meets
    bool serves_other;      // the first run's server sends `other` instead of the object
    std::string error;      // of the first run; empty: it succeeds
  };
  const std::vector<Case> cases = {
      {"a resume answered with a 206 of the whole object from byte 0", true,
       {.content_range = "bytes 0-" + std::to_string(z - 1) + "/" + std::to_string(z)}, false, ""},
      {"a resume answered with a 206 of the asked length from byte 0", true,
       {.content_range = "bytes 0-" + std::to_string(z - half - 1) + "/" + std::to_string(z)}, false, ""},
      {"a whole body longer than the signed size", false, {.no_length = true}, true,
       object_path + " does not match the signed release"},
      {"a resumed body longer than what the part file lacks", true, {.no_length = true}, true,
       object_path + " does not match the signed release"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    client = temp / ("client" + std::to_string(++round));
    MakeInstaller(8);
    fs::create_directories(Version("1.0") / "download");
    // Writes the object's first half as if an earlier run had been cut.
    if (c.part) WriteText(Transfer("1.0", part_name), AsText(ByteView(right).first(static_cast<std::size_t>(half))));
    // In the error cases the server sends `other`, twice Z bytes of noise, in place of the object.
    publisher.Put(object_path, c.serves_other ? AsBytes(other) : ByteView(right));
    server.SetFault(object_path, c.fault);
    server.ClearRequests();
    if (c.error.empty()) {
      Download(PlanFor("1.0"));
      EXPECT_TRUE(Staging::Verified(Staged("1.0", "f.bin"), entry));
      const auto requests = server.RequestsFor(object_path);
      // The first request asks for a range; the second, without Range, takes the whole object.
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[1].Header("Range"), std::nullopt) << "the whole object is fetched again";
    } else {
      try {
        Download(PlanFor("1.0"));
        ADD_FAILURE() << "no error";
      } catch (const InvalidDataError& error) {
        EXPECT_EQ(std::string(error.what()), c.error);
      }
      // After the mismatch the part file is deleted, so the wrong bytes cannot be continued later.
      EXPECT_FALSE(fs::exists(Transfer("1.0", part_name))) << "the other file's bytes were kept";
    }
    // Only bytes that were kept count: Z after a success, 0 after a body that was thrown away.
    EXPECT_EQ(EngineOf(*installer).Downloaded(), c.error.empty() ? z : 0) << "bytes that were not kept are not counted";

    // The next run meets the release's own server and must not fail over what the first left.
    publisher.Put(object_path, right);
    server.SetFault(object_path, {});
    server.ClearRequests();
    // After a success nothing is requested, since the staged file is already verified. After a
    // failure exactly one request fetches the object from the start.
    Download(PlanFor("1.0"));
    EXPECT_TRUE(Staging::Verified(Staged("1.0", "f.bin"), entry));
    const auto again = server.RequestsFor(object_path);
    ASSERT_EQ(again.size(), c.error.empty() ? 0u : 1u);
    if (!again.empty()) {
      EXPECT_EQ(again[0].Header("Range"), std::nullopt);
    }
  }
}

TEST_F(DownloadTest, SecondRunTransfersOnlyTheRemainder) {
  Publish("1.0", {{"a.bin", FileSpec::File(Noise(100000, 1))},
                  {"b.bin", FileSpec::File(Noise(100000, 2))},
                  {"c.bin", FileSpec::File(Noise(100000, 3))},
                  {"d.bin", FileSpec::File(Noise(100000, 4))}});
  UpdatePlan plan = PlanFor("1.0");
  auto object = [&](const char* path) { return ReadFileBytes(publisher.PathOf(Format::ObjectPath(plan.Fetch.at(path).Sha256().Hex()))); };
  auto transfer = [&](const char* path) { return Transfer("1.0", plan.Fetch.at(path).Sha256().Hex() + ".zst"); };
  // What a cut download left: a staged file, a complete object, a part file, and a part file
  // longer than its object.
  fs::create_directories(Version("1.0") / "download");
  // Same seed as the published a.bin, so it is already verified: it gets no request and no report.
  WriteText(Staged("1.0", "a.bin"), Noise(100000, 1));
  // A complete b.bin object in the download folder is decoded without any request.
  fs::copy_file(publisher.PathOf(Format::ObjectPath(plan.Fetch.at("b.bin").Sha256().Hex())), transfer("b.bin"));
  const Bytes c_object = object("c.bin");
  const int64_t half = static_cast<int64_t>(c_object.size() / 2);
  // c.bin's part holds the first half of its object, so it is resumed with "bytes=<half>-".
  WriteText(transfer("c.bin").string() + ".part", AsText(ByteView(c_object.data(), half)));
  // d.bin's part is ten bytes longer than its object, so it cannot be a prefix and the transfer
  // restarts without a Range header.
  WriteText(transfer("d.bin").string() + ".part", Noise(object("d.bin").size() + 10, 9));

  Reports reports;
  Download(plan, reports.Callback());

  for (const auto& [path, entry] : plan.Fetch) EXPECT_TRUE(Staging::Verified(Staged("1.0", path), entry)) << path;
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    if (request.path == Format::ObjectPath(plan.Fetch.at("c.bin").Sha256().Hex())) {
      EXPECT_EQ(request.Header("Range"), "bytes=" + std::to_string(half) + "-");
    } else {
      EXPECT_EQ(request.path, Format::ObjectPath(plan.Fetch.at("d.bin").Sha256().Hex()));
      EXPECT_EQ(request.Header("Range"), std::nullopt) << "a part longer than its object starts over";
    }
  }
  // Only c.bin's remainder (Z - half) and d.bin's whole Z are transferred; a.bin and b.bin add
  // nothing.
  EXPECT_EQ(EngineOf(*installer).Downloaded(), plan.Fetch.at("c.bin").Z() - half + plan.Fetch.at("d.bin").Z());
  const auto c_reports = reports.For("c.bin");
  ASSERT_FALSE(c_reports.empty());
  // Resuming first reports the half the part file already holds, before any new bytes arrive.
  EXPECT_EQ(c_reports.front().FileDone, half) << "the bytes a part file holds are reported first";
  // b.bin reports once, when its complete object is used.
  EXPECT_EQ(reports.For("b.bin").size(), 1u);
  EXPECT_TRUE(reports.For("a.bin").empty());
  reports.ExpectWithinTotals();
}

TEST_F(DownloadTest, CancellationLeavesTheWorkForTheNextRun) {
  Publish("1.0", {{"big.bin", FileSpec::File(Noise(400000, 5))}});
  UpdatePlan plan = PlanFor("1.0");
  const FileEntry& big = plan.Fetch.at("big.bin");
  const std::string object_path = Format::ObjectPath(big.Sha256().Hex());
  // On its first response the server stalls for 30s after 100000 bytes, which is longer than the
  // test waits.
  test::HttpFault stall;
  stall.times = 1;
  stall.stall_after_bytes = 100000;
  stall.stall_inside = 30s;
  server.SetFault(object_path, stall);

  std::stop_source stop;
  // The callback requests a stop once 100000 bytes of big.bin are reported. The download must end
  // with CancelledError instead of waiting out the stall.
  EXPECT_THROW(Download(plan,
                        [&](const InstallProgress& progress) {
                          if (progress.File == "big.bin" && progress.FileDone >= 100000) stop.request_stop();
                        },
                        stop.get_token()),
               CancelledError);
  const fs::path part = Transfer("1.0", big.Sha256().Hex() + ".zst.part");
  // The cancelled transfer keeps its part file: at least the 100000 reported bytes, but less than
  // the whole object.
  ASSERT_TRUE(fs::exists(part));
  const auto have = static_cast<int64_t>(fs::file_size(part));
  EXPECT_GE(have, 100000);
  EXPECT_LT(have, big.Z());
  EXPECT_TRUE(fs::is_directory(Version("1.0") / "files"));

  server.ClearRequests();
  // The counter is compared before and after, so the bytes of the first run are left out of the
  // check.
  const int64_t before = EngineOf(*installer).Downloaded();
  Download(plan);
  EXPECT_TRUE(Staging::Verified(Staged("1.0", "big.bin"), big));
  const auto again = server.RequestsFor(object_path);
  ASSERT_EQ(again.size(), 1u);
  // The next run asks only for the bytes after those already in the part file, and counts only
  // those.
  EXPECT_EQ(again[0].Header("Range"), "bytes=" + std::to_string(have) + "-");
  EXPECT_EQ(EngineOf(*installer).Downloaded() - before, big.Z() - have);
}

TEST_F(DownloadTest, EqualFilesShareOneTransfer) {
  const std::string same = Noise(50000, 3);
  // Three paths share one content and so one hash; the fourth file has different content.
  Publish("1.0", {{"x/one.bin", FileSpec::File(same)},
                  {"y/two.bin", FileSpec::File(same)},
                  {"z/three.bin", FileSpec::File(same)},
                  {"other.bin", FileSpec::File(Noise(50000, 4))}});
  UpdatePlan plan = PlanFor("1.0");
  Download(plan);
  for (const auto& [path, entry] : plan.Fetch) EXPECT_TRUE(Staging::Verified(Staged("1.0", path), entry)) << path;
  // The shared object is requested once and staged under all three paths.
  EXPECT_EQ(server.RequestsFor(Format::ObjectPath(plan.Fetch.at("x/one.bin").Sha256().Hex())).size(), 1u);
  // A finished download removes its download folder.
  EXPECT_FALSE(fs::exists(Version("1.0") / "download"));
}

TEST_F(DownloadTest, ParallelFetchesStayWithinTheLimitAndReportFromSeveralThreads) {
  test::FileSpecs files;
  // Twelve files; with each response held back 100ms, requests overlap enough to reach the limit.
  for (int i = 0; i < 12; ++i) files.emplace_back("f" + std::to_string(i + 10) + ".bin", FileSpec::File(Noise(40000, i)));
  Publish("1.0", files);
  UpdatePlan plan = PlanFor("1.0");
  test::HttpFault slow;
  slow.stall_before_body = 100ms;
  for (const auto& [path, entry] : plan.Fetch) server.SetFault(Format::ObjectPath(entry.Sha256().Hex()), slow);
  plan.Bytes /= 2;  // an estimate below the truth must not push Done past Total
  // The limit of three requests at once is set after the faults, and it replaces the installer
  // built in SetUp.
  MakeInstaller(3);

  Reports reports;
  Download(plan, reports.Callback());

  // The server sees exactly three requests in flight at most, never more and at least once that
  // many.
  EXPECT_EQ(server.MaxInFlight(), 3);
  EXPECT_EQ(server.Requests().size(), 12u);
  reports.ExpectWithinTotals();
  EXPECT_GT(reports.threads.size(), 1u);
  // The last report has Done equal to Total, both equal to the halved estimate, so Done never
  // passes an estimate that is too low.
  EXPECT_EQ(reports.all.back(), (InstallProgress{InstallPhase::Downloading, plan.Bytes, plan.Bytes, std::nullopt, 0, 0, 0, 0}));
}

TEST_F(DownloadTest, FirstFailingFileStopsTheRest) {
  test::FileSpecs files;
  for (int i = 0; i < 12; ++i) files.emplace_back("f" + std::to_string(i + 10) + ".bin", FileSpec::File(Noise(4000, i)));
  Publish("1.0", files);
  UpdatePlan plan = PlanFor("1.0");
  test::HttpFault slow;
  slow.stall_before_body = 200ms;
  for (const auto& [path, entry] : plan.Fetch) server.SetFault(Format::ObjectPath(entry.Sha256().Hex()), slow);
  // f10.bin answers 404 at once, while the other objects stall for 200ms before their bodies.
  server.SetFault(Format::ObjectPath(plan.Fetch.at("f10.bin").Sha256().Hex()), test::HttpFault{.statuses = {404}});
  MakeInstaller(3);

  EXPECT_THROW(Download(plan), HttpStatusException);
  // At most four requests reach the server, so files not yet started when f10.bin fails are never
  // requested.
  EXPECT_LE(server.Requests().size(), 4u);
  EXPECT_TRUE(fs::is_directory(Version("1.0") / "download")) << "a failed download keeps its transfers";
}

// Large objects are decoded while they arrive. Whatever the transfer does on the way (resume,
// a cut and a retry, a server that rewrites a part from its start), the staged file must be
// the signed one, and a bad object must fail as it does after a complete transfer.
TEST_F(DownloadTest, LargeObjectsAreDecodedAsTheyArrive) {
  // A little over 9 MiB of noise, so the object is large enough to be decoded while it arrives.
  const std::string content = Noise((9 << 20) + 12345, 11);
  Publish("1.0", {{"big.bin", FileSpec::File(content)}});
  const FileEntry published = publisher.EntryOf("1.0", "big.bin");
  const std::string object_path = Format::ObjectPath(published.Sha256().Hex());
  const Bytes object = ReadFileBytes(publisher.PathOf(object_path));
  const int64_t half = static_cast<int64_t>(object.size() / 2);

  struct Case {
    const char* intent;
    std::optional<std::string> part;  // what a cut run left in the part file
    test::HttpFault fault;
    std::string range;  // the Range header of the first request, "" for none
  };
  test::HttpFault cut;
  cut.times = 1;
  // The first response is cut after 3 MiB; the retry must continue and still stage the right file.
  cut.cut_after_bytes = 3 << 20;
  test::HttpFault whole;
  // The server ignores Range and sends from byte 0. The part file of other bytes must therefore be
  // replaced, not continued.
  whole.ignore_range = true;
  const std::vector<Case> cases = {
      {"a fresh transfer", std::nullopt, test::HttpFault{}, ""},
      {"a part file that holds the first half", std::string(AsText(ByteView(object.data(), half))), test::HttpFault{},
       "bytes=" + std::to_string(half) + "-"},
      {"a transfer cut by the server and continued", std::nullopt, cut, ""},
      {"a part of other bytes that the server rewrites from the start", Noise(half, 99), whole,
       "bytes=" + std::to_string(half) + "-"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    client = temp / ("client" + std::to_string(++round));
    MakeInstaller(8);
    server.SetFault(object_path, c.fault);
    server.ClearRequests();
    if (c.part) WriteText(Transfer("1.0", published.Sha256().Hex() + ".zst.part"), *c.part);
    Download(PlanFor("1.0"));
    EXPECT_TRUE(Staging::Verified(Staged("1.0", "big.bin"), published));
    EXPECT_EQ(ReadText(Staged("1.0", "big.bin")), content);
    const auto requests = server.RequestsFor(object_path);
    ASSERT_FALSE(requests.empty());
    // The first request asks for a range only when a part file exists.
    EXPECT_EQ(requests[0].Header("Range").value_or(""), c.range);
    EXPECT_FALSE(fs::exists(Version("1.0") / "download"));
  }

  server.SetFault(object_path, {});
  // Publishes the content without its first byte, so the object decodes without error but gives
  // the wrong file.
  publisher.Put(object_path, ReleasePublisher::Compress(AsBytes(content.substr(1))));
  client = temp / "client-bad";
  MakeInstaller(8);
  UpdatePlan plan = PlanFor("1.0");
  const FileEntry entry = plan.Fetch.at("big.bin");
  plan.Fetch.Set("big.bin",
                 FileEntry(entry.Size(), entry.Sha256(), static_cast<int64_t>(fs::file_size(publisher.PathOf(object_path)))));
  try {
    Download(plan);
    ADD_FAILURE() << "no error";
  } catch (const InvalidDataError& error) {
    EXPECT_EQ(std::string(error.what()), "big.bin does not match the signed release");
  }
  // The complete transfer is removed, so the next run fetches it afresh.
  EXPECT_FALSE(fs::exists(Transfer("1.0", published.Sha256().Hex() + ".zst")));
  EXPECT_FALSE(Staging::Verified(Staged("1.0", "big.bin"), published));
}

// A file that this process wrote and verified is not read again, but only that version of it:
// a file replaced or rewritten since is read and judged afresh.
TEST(FileTests, VerifiedReadsAgainWhatChangedSinceItsCheck) {
  test::TempFolder temp;
  const std::string content = Noise(200000, 1);
  const std::string other = Noise(200000, 2);
  // The entry's Z is 0 because only Size and Sha256 matter for Verified.
  const FileEntry entry(static_cast<int64_t>(content.size()), Sha256::Hex(AsBytes(content)), 0);
  const fs::path dest = temp / "staged.bin";
  // Writes dest from a source file through WriteCheckedAsync, which writes and checks it in this
  // process.
  auto write_checked = [&] {
    test::TempFolder source_folder;
    const fs::path source = source_folder.Write("source", content);
    FileInputStream input(source);
    Staging::WriteCheckedAsync(input, dest, "staged.bin", entry, {});
  };
  // Moves the file's modification time a year back; Verified must still notice that the content
  // changed.
  auto touch_elsewhere = [&](const fs::path& path) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
  };

  struct Case {
    const char* intent;
    std::function<void()> change;
  };
  // Both changes keep the size at 200000 bytes, so only reading the file again can reveal them.
  const std::vector<Case> cases = {
      {"replaced by another file of the same size",
       [&] {
         WriteText(temp / "replacement", other);
         fs::rename(temp / "replacement", dest);
       }},
      {"rewritten in place with as many bytes",
       [&] {
         {
           std::fstream out(dest, std::ios::binary | std::ios::in | std::ios::out);
           out << other;
         }
         touch_elsewhere(dest);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    // Each round first writes a checked copy and confirms it is verified before changing it.
    write_checked();
    EXPECT_TRUE(Staging::Verified(dest, entry));
    c.change();
    EXPECT_FALSE(Staging::Verified(dest, entry));
  }
}

TEST(FileTests, VerifiedAndPresent) {
  test::TempFolder temp;
  const std::string content = "content";
  // Size 7 is the length of "content".
  const FileEntry entry(7, Sha256::Hex(AsBytes(content)), 0);
  temp.Write("right", content);
  temp.Write("other", "CONTENT");
  temp.Write("longer", content + "!");
  fs::create_directory(temp / "folder");
  fs::create_symlink("missing", temp / "dangling");
  fs::create_symlink("right", temp / "link");

  // Verified is false for other bytes of the same length, for a longer file, for a missing path
  // and for a folder.
  EXPECT_TRUE(Staging::Verified(temp / "right", entry));
  EXPECT_FALSE(Staging::Verified(temp / "other", entry));
  EXPECT_FALSE(Staging::Verified(temp / "longer", entry));
  EXPECT_FALSE(Staging::Verified(temp / "none", entry));
  EXPECT_FALSE(Staging::Verified(temp / "folder", entry));

  // Present counts any entry at the path, including a folder, a dangling symbolic link and a link
  // to a file; only a missing path is absent.
  for (const char* present : {"right", "folder", "dangling", "link"})
    EXPECT_TRUE(Staging::Present(temp / present)) << present;
  EXPECT_FALSE(Staging::Present(temp / "none"));
}

}  // namespace
}  // namespace zm
