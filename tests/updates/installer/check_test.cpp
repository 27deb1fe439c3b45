// The check against releases made by the test publisher and served over loopback HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/release_publisher.h"
#include "support/temp_folder.h"
#include "support/test_http_server.h"
#include "support/test_signing.h"
#include "updates/common/errors.h"
#include "updates/disk/atomic_file.h"
#include "updates/documents/server_layout.h"
#include "updates/installer/client_layout.h"
#include "updates/installer/engine.h"
#include "updates/installer/installer.h"
#include "updates/json/format.h"
#include "updates/login/login.h"
#include "updates/network/fallback_source.h"
#include "updates/network/http_source.h"
#include "updates/security/hashing.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FileSpec;
using test::FileSpecs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Both versions appear verbatim in the expected log lines, such as "manifest 2025.1.1.1: 5 files",
// so changing either means changing those lines too.
constexpr const char* kV1 = "2025.1.1.1";
constexpr const char* kV2 = "2025.2.1.1";
// Every channel write, fault and request count below uses this path; the fallback cases also spell
// it out as "GET channels/stable.json", so the two must agree.
const std::string kChannelPath = Format::ChannelPath("stable");

// The paths of a plan's fetch list or of a file map, in their order.
template <typename Map>
std::vector<std::string> Keys(const Map& map) {
  // Collected in the order the map yields them, which the ElementsAre checks compare element by
  // element.
  std::vector<std::string> keys;
  for (const auto& [key, value] : map) keys.push_back(key);
  return keys;
}

// Short waits between attempts, but per-attempt limits that a loaded machine never reaches: an
// attempt that timed out would be retried and change the request counts the tests compare.
std::shared_ptr<IReleaseSource> SourceFor(const test::TestHttpServer& server) {
  // The 1 ms wait matters where a source is retried, as when the default address answers 503 six
  // times before the check gives up.
  return std::make_shared<HttpSource>(server.BaseUrl(), nullptr, 1ms, 60s, 60s);
}

// Copies every field of c but the delta map, so a channel can point at a delta made by hand; the
// result carries no signature until PutChannel writes one.
ChannelFile WithDeltas(const ChannelFile& c, std::optional<DeltaRefMap> deltas) {
  return ChannelFile(c.Schema(), c.Channel(), c.Serial(), c.Version(), c.Published(), c.Required(), c.RemindMinutes(),
                     c.Manifests(), std::move(deltas), c.Launcher(), c.Notes(), c.Login(), c.UpdateUrl());
}

// The publisher writes releases under temp_/server and server_ serves that folder, so a Put or
// Publish is visible over HTTP at once. Members are built in declaration order, so temp_ exists
// before client_ and publisher_ are derived from it; they are destroyed in reverse, so server_
// goes before the folder it serves.
class CheckTest : public ::testing::Test {
 protected:
  // Serving the publisher's root here lets each test publish after construction without touching
  // the server again.
  CheckTest() { server_.ServeFolder(publisher_.Root()); }

  // The limit bounds the first read from a saved address that has not settled yet (see the
  // fallback tests); 20 s is far above what a loopback read needs. Log lines are appended to
  // lines_ in the order the installer emits them.
  std::unique_ptr<Installer> MakeInstaller(std::shared_ptr<IReleaseSource> source,
                                           std::chrono::milliseconds limit = 20s) {
    return std::make_unique<Installer>(std::move(source), "linux-x64", test::TestReleaseKeys(),
                                       [this](const std::string& line) { lines_.push_back(line); }, 8, limit);
  }
  // A fresh installer on the fixture's server with the default limit; each call gives a new
  // installer, so no state carries between checks.
  std::unique_ptr<Installer> MakeInstaller() { return MakeInstaller(SourceFor(server_)); }

  // What an earlier apply would have left: the release's files on disk and installed.json.
  void Install(const fs::path& client, const std::string& version, const FileSpecs& files, int64_t serial = 1,
               const std::string& platform = "linux-x64") {
    // Links are skipped because they have no content to write; the file list in installed.json
    // still comes from the publisher's manifest, so the release must be published before this is
    // called.
    for (const auto& [path, spec] : files) {
      if (spec.link) continue;
      fs::create_directories((client / path).parent_path());
      // The content written comes from files, while the recorded list comes from the manifest, so
      // a test can make disk and record disagree on purpose.
      WriteFileAtomic(client / path, AsBytes(spec.content));
    }
    // The serial is what the check compares with the channel's: a channel serial lower than it is
    // refused as an old channel file.
    InstalledState state(1, version, serial, platform, Timestamp::UtcNow(),
                         publisher_.ManifestOf(version, platform).Files());
    // The state folder is made first, as the file writes above make their parent folders.
    fs::create_directories(Installer::StatePath(client));
    WriteFileAtomic(ClientLayout::InstalledPath(client), Format::Write(state));
  }

  // A version in the skip list makes the check report Skipped, unless that same version is
  // installed, in which case up to date wins.
  void WriteSkip(const fs::path& client, const SkipList& skip) {
    fs::create_directories(Installer::StatePath(client));
    WriteFileAtomic(ClientLayout::SkipPath(client), Format::Write(skip));
  }

  // A channel of the test's own making, signed with the test key.
  void PutChannel(const ChannelFile& channel) {
    // The signature is taken over exactly these bytes, so anything that changes them afterwards
    // makes the channel fail its signature check.
    const Bytes bytes = Format::Write(channel);
    publisher_.Put(kChannelPath, bytes);
    // The key id "zm-release-1" is accepted by the test keys; the refusal cases use "zm-release-9"
    // to be rejected.
    publisher_.Put(Format::SignaturePath("stable"),
                   Format::Write(SignatureFile("zm-release-1", "ed25519", test::SignWithTestKey(bytes))));
  }

  // Counts requests the fixture's server recorded since the last ClearRequests; a count of zero
  // proves the check never fetched that path.
  std::size_t Requests(std::string_view path) const { return server_.RequestsFor(path).size(); }

  // Owns the folder for both the client and the published releases.
  test::TempFolder temp_;
  fs::path client_ = temp_ / "client";
  test::ReleasePublisher publisher_{temp_ / "server"};
  test::TestHttpServer server_;
  // The installer's log lines, in emission order.
  std::vector<std::string> lines_;
};

TEST_F(CheckTest, FirstInstallPlansThePacksAndEveryFile) {
  const Manifest& manifest = publisher_.Publish({.version = kV1,
                                                 .files = {{"bin/client", FileSpec::Exec("client one")},
                                                           {"data/a.pak", FileSpec::File("aaaa")},
                                                           {"data/b.pak", FileSpec::File("bbbbbbbb")},
                                                           {"empty.txt", FileSpec::File("")},
                                                           {"lib", FileSpec::Link("bin")}},
                                                 .packs = 2});
  publisher_.WriteChannel({.version = kV1});
  auto installer = MakeInstaller();

  // The client folder does not exist yet and holds no installed.json, so this is a first install.
  UpdatePlan plan = installer->CheckAsync(client_, {});

  EXPECT_TRUE(fs::is_directory(client_));
  EXPECT_FALSE(plan.Installed);
  EXPECT_FALSE(plan.UpToDate);
  EXPECT_FALSE(plan.Skipped);
  // The plan's file map is the whole manifest, the link included, even though the link is not
  // fetched.
  EXPECT_EQ(plan.Files, *manifest.Files());
  ASSERT_EQ(plan.Packs.size(), 2u);
  EXPECT_EQ(plan.Packs, *manifest.Packs());
  // The empty file lies in no pack and is still fetched; the link is left to the apply.
  EXPECT_THAT(Keys(plan.Fetch), ElementsAre("bin/client", "data/a.pak", "data/b.pak", "empty.txt"));
  // A first install is priced by its packs alone, not by the per-file sizes.
  EXPECT_EQ(plan.Bytes, plan.Packs[0].Size() + plan.Packs[1].Size());
  EXPECT_EQ(plan.SeedsKept, 0);
  // The count of 5 includes both the link and the empty file.
  EXPECT_THAT(lines_, ElementsAre("manifest 2025.1.1.1: 5 files"));
  const FileRef& manifest_ref = *plan.Channel.Manifests()->Find("linux-x64");
  // The check downloads only the manifest and no pack or object, so the engine's byte counter
  // equals the manifest reference's size.
  EXPECT_EQ(EngineOf(*installer).Downloaded(), manifest_ref.Size());
}

TEST_F(CheckTest, UpdateByDeltaEstimatesPatchesAndNeverReadsTheFullManifest) {
  const FileSpecs v1 = {{"a", FileSpec::File("same")}, {"b", FileSpec::File("old b content")}, {"gone", FileSpec::File("x")}};
  publisher_.Publish({.version = kV1, .files = v1});
  publisher_.Publish({.version = kV2,
                      .files = {{"a", FileSpec::File("same")}, {"b", FileSpec::File("new b content")}, {"n", FileSpec::File("new")}},
                      .packs = 1,
                      .deltas_from = {kV1}});
  publisher_.WriteChannel({.version = kV2, .serial = 2});
  Install(client_, kV1, v1, 2);  // an equal serial passes

  UpdatePlan plan = MakeInstaller()->CheckAsync(client_, {});

  ASSERT_TRUE(plan.Installed);
  EXPECT_EQ(plan.Installed->Version(), kV1);
  EXPECT_THAT(Keys(plan.Files), ElementsAre("a", "b", "n"));
  // "a" is unchanged and "gone" is only removed, so neither is fetched.
  EXPECT_THAT(Keys(plan.Fetch), ElementsAre("b", "n"));
  // An update uses no packs even though v2 was published with one.
  EXPECT_THAT(plan.Packs, IsEmpty());
  const FileEntry& b = publisher_.EntryOf(kV2, "b");
  // The patch is looked up by the hash of the content that is installed, so it is the patch from
  // that exact file.
  const int64_t patch = *b.Patches()->Find(Sha256::Hex(AsBytes("old b content")));
  // The estimate is the patch for the changed file plus the compressed size of the new one.
  EXPECT_EQ(plan.Bytes, patch + publisher_.EntryOf(kV2, "n").Z());
  // Changed counts "b" and "n", removed counts "gone".
  EXPECT_THAT(lines_, ElementsAre("delta from 2025.1.1.1: 2 changed, 1 removed"));
  EXPECT_EQ(Requests(Format::ManifestPath(kV2, "linux-x64")), 0u);
}

TEST_F(CheckTest, DeltaRemovalsComeBeforeItsChanges) {
  const FileSpecs v1 = {{"a", FileSpec::File("one")}, {"b", FileSpec::File("two")}};
  publisher_.Publish({.version = kV1, .files = v1});
  publisher_.Publish({.version = kV2, .files = {{"a", FileSpec::File("one")}, {"b", FileSpec::File("three")}}});
  // "b" is both removed and changed; "never" was never installed.
  DeltaManifest delta(1, kV2, kV1, "linux-x64", FileMap{{"b", publisher_.EntryOf(kV2, "b")}},
                      std::vector<std::string>{"never", "b"});
  // The delta is compressed as the publisher would, and its hash and size below are taken from
  // these exact bytes.
  const Bytes compressed = test::ReleasePublisher::Compress(Format::Write(delta));
  const std::string path = Format::DeltaPath(kV2, "linux-x64", kV1);
  publisher_.Put(path, compressed);
  ChannelFile channel = publisher_.WriteChannel({.version = kV2, .serial = 3});
  // The channel now points from kV1 to this hand-made delta; PutChannel re-signs it, replacing the
  // publisher's signature.
  PutChannel(WithDeltas(channel, DeltaRefMap{{"linux-x64", FileRefMap{{kV1, FileRef(path, Sha256::Hex(compressed),
                                                                                  static_cast<int64_t>(compressed.size()))}}}}));
  // The default serial 1 is below the channel's 3, so the channel is accepted.
  Install(client_, kV1, v1);

  UpdatePlan plan = MakeInstaller()->CheckAsync(client_, {});

  EXPECT_THAT(Keys(plan.Files), ElementsAre("a", "b"));
  // The entry comes from the delta's change, which means the earlier removal did not drop it.
  EXPECT_EQ(*plan.Files.Find("b"), publisher_.EntryOf(kV2, "b"));
  EXPECT_THAT(Keys(plan.Fetch), ElementsAre("b"));
  // Two removed: "never" is counted even though it was never installed.
  EXPECT_THAT(lines_, ElementsAre("delta from 2025.1.1.1: 1 changed, 2 removed"));
}

TEST_F(CheckTest, UpdateByFullManifestUsesNoPacksAndCountsPatchSizes) {
  const FileSpecs v1 = {{"a", FileSpec::File("same")}, {"b", FileSpec::File("old b content")}};
  // No deltas_from anywhere here, so the check must read the full v2 manifest.
  publisher_.Publish({.version = kV1, .files = v1});
  publisher_.Publish({.version = kV2,
                      .files = {{"a", FileSpec::File("same")}, {"b", FileSpec::File("new b content")}, {"n", FileSpec::File("new")}},
                      .packs = 1});
  publisher_.WriteChannel({.version = kV2, .serial = 2});
  Install(client_, kV1, v1);

  UpdatePlan plan = MakeInstaller()->CheckAsync(client_, {});

  EXPECT_THAT(plan.Packs, IsEmpty());
  EXPECT_THAT(Keys(plan.Fetch), ElementsAre("b", "n"));
  const int64_t patch = *publisher_.EntryOf(kV2, "b").Patches()->Find(Sha256::Hex(AsBytes("old b content")));
  // Even without a delta, a changed file is priced by its patch from the installed content, and a
  // new file by its compressed size.
  EXPECT_EQ(plan.Bytes, patch + publisher_.EntryOf(kV2, "n").Z());
  EXPECT_THAT(lines_, ElementsAre("manifest 2025.2.1.1: 3 files"));
}

TEST_F(CheckTest, UpToDateAndSkippedPlansReadNoManifestButKeepLoginValues) {
  const FileSpecs v1 = {{"a", FileSpec::File("one")}};
  publisher_.Publish({.version = kV1, .files = v1});
  publisher_.Publish({.version = kV2, .files = {{"a", FileSpec::File("two")}}});
  // The same login values go into each case's channel, so each case can check whether they were
  // saved.
  const std::string login = "{\"7\":{\"build\":\"b\",\"assetsHash\":\"" + std::string(64, 'c') + "\"}}";
  struct Case {
    const char* intent;
    bool installed;  // kV1 installed
    SkipList skip;
    const char* channel;
    bool up_to_date;
    bool skipped;
  };
  // The last case has kV1 both installed and listed as skipped, and up to date wins.
  const std::vector<Case> cases = {
      {"the installed release is up to date", true, {}, kV1, true, false},
      {"a release rolled back from is skipped", true, {kV2}, kV2, false, true},
      {"skipped also when nothing is installed", false, {kV1}, kV1, false, true},
      {"up to date beats skipped", true, {kV1}, kV1, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own client folder, so installed and skip states from one case never reach
    // the next.
    const fs::path client = temp_ / ("client" + std::to_string(n++));
    if (c.installed) Install(client, kV1, v1);
    if (!c.skip.empty()) WriteSkip(client, c.skip);
    publisher_.WriteChannel({.version = c.channel, .login = login});
    // Clearing the counts makes the manifest check below see only this case's requests.
    server_.ClearRequests();

    UpdatePlan plan = MakeInstaller()->CheckAsync(client, {});

    EXPECT_EQ(plan.UpToDate, c.up_to_date) << c.intent;
    EXPECT_EQ(plan.Skipped, c.skipped) << c.intent;
    EXPECT_THAT(plan.Fetch, IsEmpty()) << c.intent;
    EXPECT_THAT(plan.Packs, IsEmpty()) << c.intent;
    EXPECT_EQ(plan.Bytes, 0) << c.intent;
    // With nothing installed, the plan carries no files at all.
    EXPECT_EQ(plan.Files, c.installed ? *publisher_.ManifestOf(kV1).Files() : FileMap{}) << c.intent;
    EXPECT_EQ(Requests(Format::ManifestPath(c.channel, "linux-x64")), 0u) << c.intent;
    // Login values are saved whenever the channel is accepted, even though nothing will be
    // fetched.
    EXPECT_TRUE(Login::Read(client)) << c.intent;
  }
}

TEST_F(CheckTest, SeedFilesThatTheUserHasAreKept) {
  const FileSpecs v1 = {{"bin/c", FileSpec::File("c")},
                        {"cfg/user.ini", FileSpec::Seed("default one")},
                        {"cfg/same.ini", FileSpec::Seed("same")}};
  publisher_.Publish({.version = kV1, .files = v1});
  publisher_.Publish({.version = kV2,
                      .files = {{"bin/c", FileSpec::File("c")},
                                {"cfg/user.ini", FileSpec::Seed("default two")},
                                {"cfg/same.ini", FileSpec::Seed("same")},
                                {"cfg/new.ini", FileSpec::Seed("new default")},
                                {"cfg/mine.ini", FileSpec::Seed("shipped")}}});
  publisher_.WriteChannel({.version = kV2, .serial = 2});
  Install(client_, kV1, v1);
  // The edited content matches neither the old nor the new shipped default.
  temp_.Write("client/cfg/user.ini", "edited by the user");
  // mine.ini is on disk but was never part of v1.
  temp_.Write("client/cfg/mine.ini", "made by the user");

  UpdatePlan plan = MakeInstaller()->CheckAsync(client_, {});

  // user.ini: another version in the release, kept; mine.ini: new to the release, kept;
  // same.ini: the installed record already has the release's hash, kept without counting;
  // new.ini: missing on disk, fetched.
  EXPECT_THAT(Keys(plan.Fetch), ElementsAre("cfg/new.ini"));
  // user.ini and mine.ini are counted; same.ini is kept without being counted.
  EXPECT_EQ(plan.SeedsKept, 2);
}

// A link at a seed's path is a file there when it reaches one, or reaches nothing at all: the
// player's own copy elsewhere stays in use.
TEST_F(CheckTest, ASeedThatIsALinkIsKeptUnlessItReachesAFolder) {
  struct Case {
    const char* intent;
    // The link is made from an absolute path built on temp_, so where the link sits does not
    // change what it reaches.
    std::string target;  // relative to the client folder's parent
    bool fetched;
  };
  const std::vector<Case> cases = {
      {"a link to the player's copy outside the folder", "mine/user.ini", false},
      {"a link to a file inside the folder", "client/bin/c", false},
      {"a link whose target is missing", "mine/gone.ini", false},
      {"a link to a folder is no file", "mine", true},
  };
  const FileSpecs v1 = {{"bin/c", FileSpec::File("c")}, {"cfg/user.ini", FileSpec::Seed("default one")}};
  publisher_.Publish({.version = kV1, .files = v1});
  publisher_.Publish({.version = kV2, .files = {{"bin/c", FileSpec::File("c")}, {"cfg/user.ini", FileSpec::Seed("default two")}}});
  publisher_.WriteChannel({.version = kV2, .serial = 2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    // Each case starts from an empty client folder and a fresh install.
    fs::remove_all(client_);
    Install(client_, kV1, v1);
    // The player's copy lives beside the client folder, not inside it.
    temp_.Write("mine/user.ini", "the player's own");
    fs::remove(client_ / "cfg/user.ini");
    // "mine/gone.ini" is never written, so that case leaves a dangling link.
    fs::create_symlink(temp_ / c.target, client_ / "cfg/user.ini");

    UpdatePlan plan = MakeInstaller()->CheckAsync(client_, {});

    EXPECT_EQ(plan.Fetch.contains("cfg/user.ini"), c.fetched);
    // A seed that is kept counts once; a seed that is fetched is not counted.
    EXPECT_EQ(plan.SeedsKept, c.fetched ? 0 : 1);
  }
}

TEST_F(CheckTest, UnchangedFilesAreJudgedByLengthOnly) {
  const FileSpecs v1 = {{"a", FileSpec::File("aaaa")}, {"b", FileSpec::File("bbbb")}, {"c", FileSpec::File("cccc")}};
  publisher_.Publish({.version = kV1, .files = v1});
  // v2 reuses v1's three entries unchanged and adds "d".
  publisher_.Publish({.version = kV2, .files = {v1[0], v1[1], v1[2], {"d", FileSpec::File("new")}}});
  publisher_.WriteChannel({.version = kV2, .serial = 2});
  Install(client_, kV1, v1);
  temp_.Write("client/a", "aaaaa");  // other length: fetched
  temp_.Write("client/b", "xxxx");   // same length, other content: left to the repair
  fs::remove(client_ / "c");         // missing: fetched

  UpdatePlan plan = MakeInstaller()->CheckAsync(client_, {});

  // "b" is missing from the list because its length still matches.
  EXPECT_THAT(Keys(plan.Fetch), ElementsAre("a", "c", "d"));
}

// Planning looks at the files of a large release on several threads; a failure is still that
// of the first file in list order, however the slices of the list end up ordered in time.
TEST_F(CheckTest, APlanningFailureNamesTheFirstFileInListOrder) {
  // The check reads no object, so the manifest alone is published.
  FileMap files;
  // 9000 entries make a release large enough to be planned on several threads.
  for (int i = 0; i < 9000; ++i) {
    // The two failing paths sit at positions 100 and 8500, far apart in the list; the error must
    // name the earlier one.
    const std::string path = i == 100 ? "loop/early" : i == 8500 ? "loop/late" : "f/" + std::to_string(i);
    // The hash is never compared, because the check reads no object.
    files.Set(path, FileEntry(1, std::string(64, 'a'), 1));
  }
  const Bytes manifest = test::ReleasePublisher::Compress(
      Format::Write(Manifest(1, kV1, "linux-x64", "c", "b", std::move(files), std::vector<PackRef>{})));
  const std::string manifest_path = Format::ManifestPath(kV1, "linux-x64");
  publisher_.Put(manifest_path, manifest);
  // Serial 1, not required, remind after 60 minutes, with the manifest reference built from the
  // exact compressed bytes.
  PutChannel(ChannelFile(1, "stable", 1, kV1, Timestamp::UtcNow(), false, 60,
                         FileRefMap{{"linux-x64", FileRef(manifest_path, Sha256::Hex(manifest),
                                                          static_cast<int64_t>(manifest.size()))}}));
  fs::create_directories(client_);
  // The relative target "loop" resolves to the link itself, so any lookup through it fails.
  fs::create_directory_symlink("loop", client_ / "loop");  // every look below it fails

  try {
    MakeInstaller()->CheckAsync(client_, {});
    ADD_FAILURE() << "the check passed";
  } catch (const IoError& error) {
    // The error must name the earlier path, never "loop/late".
    EXPECT_THAT(error.what(), HasSubstr("loop/early"));
  }
}

TEST_F(CheckTest, APlanWhoseByteSumsPassSixtyFourBitsIsRefused) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* intent;
    int files;
    int64_t z;                  // of every file
    std::vector<int64_t> packs;  // sizes
  };
  // Two files of kMax/2+1 each add up to 4611686018427387904 × 2 = 9223372036854775808, one past
  // the maximum. 9000 × kMax/5000 is about 1.8 × kMax in total, though each slice stays below the
  // maximum. The packs add up to kMax + 1.
  const std::vector<Case> cases = {
      {"two objects", 2, kMax / 2 + 1, {}},
      {"objects whose planning slices pass it only together", 9000, kMax / 5000, {}},
      {"the packs of a first install", 1, 1, {kMax, 1}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.intent);
    FileMap files;
    // All files share one hash and size, so only their number and size decide the sum.
    for (int i = 0; i < c.files; ++i) files.Set("f/" + std::to_string(i), FileEntry(1, std::string(64, 'a'), c.z));
    std::vector<PackRef> packs;
    // Packs are named p0, p1 and so on, after their position.
    for (int64_t size : c.packs) packs.emplace_back("p" + std::to_string(packs.size()), std::string(64, 'b'), size, 1, 1);
    const Bytes manifest = test::ReleasePublisher::Compress(
        Format::Write(Manifest(1, kV1, "linux-x64", "c", "b", std::move(files), std::move(packs))));
    const std::string manifest_path = Format::ManifestPath(kV1, "linux-x64");
    publisher_.Put(manifest_path, manifest);
    PutChannel(ChannelFile(1, "stable", 1, kV1, Timestamp::UtcNow(), false, 60,
                           FileRefMap{{"linux-x64", FileRef(manifest_path, Sha256::Hex(manifest),
                                                            static_cast<int64_t>(manifest.size()))}}));
    try {
      // A new client folder each time makes every case a first install, which is the case where
      // pack sizes are summed.
      MakeInstaller()->CheckAsync(temp_ / ("client" + std::to_string(n++)), {});
      ADD_FAILURE() << "planned";
    } catch (const InvalidDataError& error) {
      // The limit in the message is the largest int64_t.
      EXPECT_EQ(std::string(error.what()),
                "release " + std::string(kV1) + ": the sizes add up to more than 9223372036854775807 bytes");
    }
  }
}

TEST_F(CheckTest, RefusalsNameTheirReason) {
  const FileSpecs v1 = {{"a", FileSpec::File("one")}};
  publisher_.Publish({.version = kV1, .files = v1});
  publisher_.Publish({.version = kV2, .files = {{"a", FileSpec::File("two")}}, .platform = "win-x64"});
  const std::string login = "{\"7\":{\"build\":\"b\",\"assetsHash\":\"" + std::string(64, 'c') + "\"}}";
  struct Case {
    const char* intent;
    std::function<void(const fs::path& client)> setup;
    std::string message;  // "{client}" and "{server}" stand for the folder and the address
  };
  const std::vector<Case> cases = {
      {"a git checkout is never changed",
       [&](const fs::path& client) {
         // A .git folder alone is enough for the refusal.
         fs::create_directories(client / ".git");
         publisher_.WriteChannel({.version = kV1});
       },
       "{client} is a git checkout, which the installer never changes"},
      {"another platform is refused before the serial is looked at",
       [&](const fs::path& client) {
         publisher_.WriteChannel({.version = kV1, .serial = 1});
         // Installs a linux-x64 state with serial 100 and then overwrites it with a win-x64 one.
         // Serial 100 above the channel's 1 would also be refused, so the expected message shows
         // that the platform is checked first.
         Install(client, kV1, v1, 100);
         InstalledState other(1, kV1, 100, "win-x64", Timestamp::UtcNow(), publisher_.ManifestOf(kV1).Files());
         WriteFileAtomic(ClientLayout::InstalledPath(client), Format::Write(other));
       },
       "{client} holds a win-x64 client, not linux-x64"},
      {"an older channel file",
       [&](const fs::path& client) {
         // Channel serial 4 against installed 5 gives the old-channel refusal.
         publisher_.WriteChannel({.version = kV1, .serial = 4});
         Install(client, kV1, v1, 5);
       },
       "the channel's serial 4 is lower than the installed 5: an old channel file"},
      {"a release without a build for this platform",
       [&](const fs::path&) { publisher_.WriteChannel({.version = kV2, .platforms = {"win-x64"}, .login = login}); },
       "release 2025.2.1.1 has no linux-x64 build"},
      {"an unsigned channel",
       [&](const fs::path&) { publisher_.WriteChannel({.version = kV1, .sign = false}); },
       "{server}: the channel file is not signed by a Zelvo Marun release key"},
      {"a channel signed under an unknown key id",
       [&](const fs::path&) { publisher_.WriteChannel({.version = kV1, .key_id = "zm-release-9"}); },
       "{server}: the channel file is not signed by a Zelvo Marun release key"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path client = temp_ / ("client" + std::to_string(n++));
    c.setup(client);
    std::string expected = c.message;
    // 8 is the length of "{client}"; the same holds for "{server}" below.
    if (expected.starts_with("{client}")) expected.replace(0, 8, client.string());
    if (expected.starts_with("{server}")) expected.replace(0, 8, server_.BaseUrl());
    try {
      MakeInstaller()->CheckAsync(client, {});
      ADD_FAILURE() << c.intent << ": not refused";
    } catch (const UpdateRefusedException& error) {
      EXPECT_EQ(error.what(), expected) << c.intent;
    }
    // Login values follow only a channel that is about to be planned.
    EXPECT_FALSE(fs::exists(Login::FilePath(client))) << c.intent;
  }
}

TEST_F(CheckTest, ADeltaThatDoesNotMatchItsReferenceFailsWithoutTryingTheManifest) {
  const FileSpecs v1 = {{"a", FileSpec::File("one")}};
  publisher_.Publish({.version = kV1, .files = v1});
  publisher_.Publish({.version = kV2, .files = {{"a", FileSpec::File("two")}}, .deltas_from = {kV1}});
  // The channel is signed over the hash of the real delta, which is then replaced.
  publisher_.WriteChannel({.version = kV2, .serial = 2});
  const std::string delta_path = Format::DeltaPath(kV2, "linux-x64", kV1);
  // The replaced bytes no longer match the hash in the signed channel.
  publisher_.Put(delta_path, "tampered");
  Install(client_, kV1, v1);

  try {
    MakeInstaller()->CheckAsync(client_, {});
    ADD_FAILURE() << "the check passed";
  } catch (const InvalidDataError& error) {
    EXPECT_EQ(error.what(), delta_path + " does not match the signed release");
  }
  // The delta is read once and not retried, and the manifest is never fetched as a substitute.
  EXPECT_EQ(Requests(delta_path), 1u);
  EXPECT_EQ(Requests(Format::ManifestPath(kV2, "linux-x64")), 0u);
}

TEST_F(CheckTest, ReleaseNotesAreTextOrNone) {
  publisher_.Publish({.version = kV1, .files = {{"a", FileSpec::File("one")}}});
  // v1 is published without notes.
  const ChannelFile without = publisher_.WriteChannel({.version = kV1});
  // A cut three-byte sequence is one replacement, a stray byte another; the mark stays.
  publisher_.Publish({.version = kV2, .files = {{"a", FileSpec::File("two")}}, .notes = "\xEF\xBB\xBFok \xE2\x82!\xFF"});
  const ChannelFile with = publisher_.WriteChannel({.version = kV2});
  auto installer = MakeInstaller();
  const std::string notes_path = Format::NotesPath(kV2);

  // A channel without notes gives no text and no error.
  EXPECT_EQ(installer->ReadNotesAsync(without, {}), std::nullopt);
  EXPECT_EQ(installer->ReadNotesAsync(with, {}), "\xEF\xBB\xBFok \xEF\xBF\xBD!\xEF\xBF\xBD");

  std::stop_source stopped;
  // Stop is requested before the call, so the read throws CancelledError rather than returning.
  stopped.request_stop();
  EXPECT_THROW(installer->ReadNotesAsync(with, stopped.get_token()), CancelledError);

  // The notes no longer match the hash in the signed channel; this yields no text, not an error.
  publisher_.Put(notes_path, "other notes");
  EXPECT_EQ(installer->ReadNotesAsync(with, {}), std::nullopt) << "notes that do not match";
  // A missing notes file on the server also yields no text, not an error.
  fs::remove(publisher_.PathOf(notes_path));
  EXPECT_EQ(installer->ReadNotesAsync(with, {}), std::nullopt) << "notes the server lacks";
}

// A saved address in front of the default one (the fixture's server).
class FallbackTest : public CheckTest {
 protected:
  // Each fallback test starts with kV1, one file "a", on the published channel.
  FallbackTest() {
    publisher_.Publish({.version = kV1, .files = {{"a", FileSpec::File("one")}}});
    publisher_.WriteChannel({.version = kV1});
  }

  // saved is declared first, so it is destroyed after the installer and the source that use its
  // address.
  struct Road {
    std::unique_ptr<test::TestHttpServer> saved = std::make_unique<test::TestHttpServer>();
    std::shared_ptr<FallbackSource> source;
    std::unique_ptr<Installer> installer;
  };

  Road MakeRoad(std::chrono::milliseconds limit) {
    Road road;
    // Both servers serve the same folder, so they hold the same releases and differ only in the
    // faults set on one of them.
    road.saved->ServeFolder(publisher_.Root());
    // The saved server is the primary and the fixture's server the fallback.
    road.source = std::make_shared<FallbackSource>(SourceFor(*road.saved), SourceFor(server_));
    road.installer = MakeInstaller(road.source, limit);
    return road;
  }

  // The log line expected when the saved address fails with reason.
  std::string FailedLine(const Road& road, const std::string& reason) const {
    return road.saved->BaseUrl() + " failed (" + reason + "); trying " + server_.BaseUrl() + " for this run";
  }
  // The log line expected once the default address is in use for the run.
  std::string UsingLine() const {
    return "using " + server_.BaseUrl() + " for this run; the saved address is kept for the next start";
  }
};

TEST_F(FallbackTest, AFailingSavedAddressGivesWayToTheDefaultForTheRun) {
  // The real channel bytes, used for the case that re-signs them under an unknown key.
  const Bytes channel = ReadFileBytes(publisher_.PathOf(kChannelPath));
  std::string bad_channel_reason;
  // The parser's own message for "{]" becomes the expected reason, so it is not written out by
  // hand.
  try {
    Format::Read<ChannelFile>(AsBytes("{]"));
  } catch (const InvalidDataError& error) {
    bad_channel_reason = error.what();
  }
  struct Case {
    const char* intent;
    std::function<void(test::TestHttpServer& saved)> spoil;
    std::string reason;  // "{saved}" stands for the saved address
    // Only the stall needs a short limit; the others fail at once, and a long limit keeps a
    // slow machine from turning them into time-outs.
    std::chrono::milliseconds limit = 20s;
  };
  const std::vector<Case> cases = {
      {"no answer within the limit",
       [](test::TestHttpServer& saved) { saved.SetFault(kChannelPath, {.stall_before_body = 10s}); },
       "no answer within 1 s", 300ms},
      {"an HTTP error", [](test::TestHttpServer& saved) { saved.SetFault(kChannelPath, {.statuses = {404}}); },
       "GET channels/stable.json: 404 Not Found"},
      {"a signed channel that does not parse",
       [](test::TestHttpServer& saved) {
         // The signature is valid for "{]", so the signature check passes and parsing is what
         // fails.
         saved.Serve(kChannelPath, "{]");
         saved.Serve(Format::SignaturePath("stable"),
                     Format::Write(SignatureFile("zm-release-1", "ed25519", test::SignWithTestKey(AsBytes("{]")))));
       },
       bad_channel_reason},
      {"a channel signed by an unknown key",
       [&](test::TestHttpServer& saved) {
         // The signature covers the real channel but names an unknown key id.
         saved.Serve(Format::SignaturePath("stable"),
                     Format::Write(SignatureFile("zm-release-9", "ed25519", test::SignWithTestKey(channel))));
       },
       "{saved}: the channel file is not signed by a Zelvo Marun release key"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Log lines and request counts are reset so each case is judged on its own.
    lines_.clear();
    server_.ClearRequests();
    Road road = MakeRoad(c.limit);
    c.spoil(*road.saved);
    std::string reason = c.reason;
    // 7 is the length of "{saved}".
    if (reason.starts_with("{saved}")) reason.replace(0, 7, road.saved->BaseUrl());

    UpdatePlan plan = road.installer->CheckAsync(temp_ / ("client" + std::to_string(n++)), {});

    EXPECT_THAT(Keys(plan.Fetch), ElementsAre("a")) << c.intent;
    // The source has settled on the fallback for the rest of the run.
    EXPECT_TRUE(road.source->Settled()) << c.intent;
    EXPECT_EQ(road.source->Current(), road.source->Fallback()) << c.intent;
    EXPECT_THAT(lines_, ElementsAre(FailedLine(road, reason), UsingLine(), "manifest 2025.1.1.1: 1 files")) << c.intent;
    // The rest of the run reads the default address.
    const std::string manifest = Format::ManifestPath(kV1, "linux-x64");
    // After the switch, the manifest is read once from the default address and never from the
    // saved one.
    EXPECT_EQ(road.saved->RequestsFor(manifest).size(), 0u) << c.intent;
    EXPECT_EQ(Requests(manifest), 1u) << c.intent;
  }
}

TEST_F(FallbackTest, ASavedAddressWhoseReadsRunOutOfTimeGivesWayLikeOneThatDoesNotAnswer) {
  // The source's own per-attempt limit ends the read before the saved address's limit does.
  struct TimingOut final : IReleaseSource {
    std::string Describe() const override { return "https://saved.example.test/"; }
    Bytes ReadAsync(std::string_view path, int64_t, std::stop_token) override {
      throw TimeoutError("GET " + std::string(path) + ": no answer within 120 s");
    }
    void DownloadAsync(std::string_view path, const fs::path&, int64_t, const ByteProgress&,
                       std::stop_token) override {
      throw TimeoutError("GET " + std::string(path) + ": no data for 60 s");
    }
  };
  auto source = std::make_shared<FallbackSource>(std::make_shared<TimingOut>(), SourceFor(server_));
  UpdatePlan plan = MakeInstaller(source, 20s)->CheckAsync(client_, {});

  EXPECT_THAT(Keys(plan.Fetch), ElementsAre("a"));
  EXPECT_EQ(source->Current(), source->Fallback());
  // The logged reason carries the installer's 20 s limit, not the 120 s in the source's own
  // message.
  EXPECT_THAT(lines_, ElementsAre("https://saved.example.test/ failed (no answer within 20 s); trying " +
                                      server_.BaseUrl() + " for this run",
                                  UsingLine(), "manifest 2025.1.1.1: 1 files"));
}

TEST_F(FallbackTest, CancellingTheCheckDuringTheSavedReadDoesNotFallBack) {
  // The 10 s limit and the 10 s stall both far exceed the 100 ms after which the caller stops.
  Road road = MakeRoad(10s);
  road.saved->SetFault(kChannelPath, {.stall_before_body = 10s});
  std::stop_source caller;
  // The jthread is joined when the test body ends, so the canceller never outlives caller.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    caller.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();

  EXPECT_THROW(road.installer->CheckAsync(client_, caller.get_token()), CancelledError);

  // Finishing well under 5 s shows the stop ended the stalled read rather than either limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(road.source->Settled());
  EXPECT_THAT(lines_, IsEmpty());
  // Cancelling does not fall back, so the default address receives no request at all.
  EXPECT_THAT(server_.Requests(), IsEmpty());
}

TEST_F(FallbackTest, AFailingDefaultFailsTheCheckAndTheNextCheckTriesTheSavedAddressAgain) {
  Road road = MakeRoad(20s);
  road.saved->SetFault(kChannelPath, {.statuses = {404}});  // the first request only
  // Six 503s keep the default failing across its attempts, so the check fails with the default's
  // error.
  server_.SetFault(kChannelPath, {.statuses = {503, 503, 503, 503, 503, 503}});

  try {
    road.installer->CheckAsync(client_, {});
    ADD_FAILURE() << "the check passed";
  } catch (const HttpStatusException& error) {
    EXPECT_EQ(error.Status(), 503) << "the default address's error";
  }
  // A failed run does not settle the source, so the next check starts with the saved address
  // again.
  EXPECT_FALSE(road.source->Settled());
  EXPECT_THAT(lines_, ElementsAre(FailedLine(road, "GET channels/stable.json: 404 Not Found")));

  lines_.clear();
  // The saved address's 404 was one-shot, so it answers now and the source settles on the primary.
  UpdatePlan plan = road.installer->CheckAsync(client_, {});
  EXPECT_TRUE(road.source->Settled());
  EXPECT_EQ(road.source->Current(), road.source->Primary());
  // No failure or switch lines, only the manifest line.
  EXPECT_THAT(lines_, ElementsAre("manifest 2025.1.1.1: 1 files"));
}

TEST_F(FallbackTest, OnlyTheFirstReadOfAnUnsettledSavedAddressHasALimit) {
  Road road = MakeRoad(300ms);
  road.source->SetSettled(true);  // on the saved address, as a first read of the run would

  // Settled: a slow saved address is waited for.
  road.saved->SetFault(kChannelPath, {.stall_before_body = 600ms});
  EXPECT_NO_THROW(road.installer->ReadChannelAsync({}));

  // A plain source is never limited here.
  server_.SetFault(kChannelPath, {.stall_before_body = 600ms});
  EXPECT_NO_THROW(MakeInstaller(SourceFor(server_), 300ms)->ReadChannelAsync({}));
  // One request: the stall caused no retry.
  EXPECT_THAT(server_.RequestsFor(kChannelPath).size(), 1u);
}

}  // namespace
}  // namespace zm
