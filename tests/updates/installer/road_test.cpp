// The engine's main road end to end: check, download and apply against releases that the test
// publisher makes and the loopback test server serves, and what hostile server files do to it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/client_release.h"
#include "support/folder_snapshot.h"
#include "support/release_publisher.h"
#include "support/temp_folder.h"
#include "support/test_http_server.h"
#include "support/test_signing.h"
#include "support/update_road.h"
#include "updates/common/errors.h"
#include "updates/disk/streams.h"
#include "updates/documents/server_layout.h"
#include "updates/installer/client_layout.h"
#include "updates/installer/engine.h"
#include "updates/installer/installer.h"
#include "updates/network/http_source.h"

namespace zm::test {
namespace {

namespace fs = std::filesystem;

// Release A. The executable shares its first 3000 bytes with B's, and the first test expects it to
// arrive as a patch. common.pak is identical in both releases. old.pak exists only here, so the
// update to B removes it and backs it up. The seed file differs from B's, but the installed copy
// is kept.
const FileSpecs kReleaseA = {
    {"zelvomarun", FileSpec::Exec(std::string(3000, 'a') + "client A")},
    {"data/common.pak", FileSpec::File(std::string(20000, 'c'))},
    {"data/old.pak", FileSpec::File("only in A")},
    {"config/user.cfg", FileSpec::Seed("defaults A")},
    {"lib", FileSpec::Link("data")},
};
// Release B adds new.pak and an empty file. The seed is entry 3, and the first test edits it by
// that index, so reordering these entries breaks that test.
const FileSpecs kReleaseB = {
    {"zelvomarun", FileSpec::Exec(std::string(3000, 'a') + "client B")},
    {"data/common.pak", FileSpec::File(std::string(20000, 'c'))},
    {"data/new.pak", FileSpec::File("only in B")},
    {"config/user.cfg", FileSpec::Seed("defaults B")},
    {"lib", FileSpec::Link("data")},
    {"empty.txt", FileSpec::File("")},
};

// Fixture: releases are published into server_root_, which the loopback server serves, and the
// client folder lives under client_root_. Each test publishes first and updates afterwards, so
// files written after construction are served as well. The installer's log lines collect in log_.
class RoadTest : public ::testing::Test {
 protected:
  // server_root_ is declared before publisher_, so the folder exists before the publisher receives
  // its path.
  RoadTest() : publisher_(server_root_.Path()) { server_.ServeFolder(server_root_.Path()); }

  // Each installer gets its own HttpSource on the server's base URL for the "linux-x64" platform,
  // trusts the test release keys and appends every log line to log_.
  Installer MakeInstaller() {
    return Installer(std::make_shared<HttpSource>(server_.BaseUrl(), nullptr, std::chrono::milliseconds(10)),
                     "linux-x64", TestReleaseKeys(), [this](const std::string& line) { log_.push_back(line); });
  }

  UpdatePlan Update(Installer& installer) { return UpdateFolder(installer, client()); }

  // Publishes A with two packs, then B with two packs and a delta from A. The channel is written
  // separately, so each test chooses which version is offered.
  void PublishAB() {
    publisher_.Publish({.version = "2025.1.1.1", .files = kReleaseA, .packs = 2});
    publisher_.Publish({.version = "2025.2.1.1", .files = kReleaseB, .packs = 2, .deltas_from = {"2025.1.1.1"}});
  }

  fs::path client() const { return client_root_.Path() / "client"; }
  // Leaves out the .zm folder and empty folders, so comparisons against TreeOf see only release
  // files.
  TreeSnapshot ClientTree() const { return SnapshotTree(client(), {.leave_out = {".zm"}, .empty_folders = false}); }

  TempFolder server_root_;
  TempFolder client_root_;
  ReleasePublisher publisher_;
  TestHttpServer server_;
  std::vector<std::string> log_;
};

TEST_F(RoadTest, FirstInstallFromPacksThenDeltaUpdateWithPatches) {
  PublishAB();
  publisher_.WriteChannel({.version = "2025.1.1.1", .serial = 1});
  Installer installer = MakeInstaller();
  Update(installer);
  EXPECT_EQ(ClientTree(), TreeOf(kReleaseA));
  // Packs in use, and no request for the executable's own object, together show that the first
  // install came entirely from packs.
  EXPECT_GT(EngineOf(installer).FromPacks(), 0);
  EXPECT_TRUE(server_.RequestsFor(Format::ObjectPath(publisher_.EntryOf("2025.1.1.1", "zelvomarun").Sha256().Hex())).empty())
      << "a first install with packs fetches no single file";

  publisher_.WriteChannel({.version = "2025.2.1.1", .serial = 2});
  UpdatePlan plan = Update(installer);
  // A delta update whose changed files come as objects and patches downloads no packs.
  EXPECT_TRUE(plan.Packs.empty());
  EXPECT_EQ(EngineOf(installer).Patched(), 1) << "the client executable comes as a patch";
  FileSpecs expected = kReleaseB;
  expected[3].second.content = "defaults A";  // the user's seed file stays
  EXPECT_EQ(ClientTree(), TreeOf(expected));
  // old.pak exists only in A. The apply removes it and keeps it under the backup root, in a folder
  // named after the version it replaced.
  EXPECT_TRUE(fs::exists(ClientLayout::BackupRoot(client()) / "2025.1.1.1" / "data/old.pak"));
  EXPECT_EQ(Installer::ReadInstalled(client())->Previous(), "2025.1.1.1");

  // With the channel unchanged, a second run finds nothing to do.
  EXPECT_TRUE(Update(installer).UpToDate);
}

TEST_F(RoadTest, FullManifestUpdateAndRollback) {
  PublishAB();
  publisher_.WriteChannel({.version = "2025.1.1.1", .serial = 1});
  Installer installer = MakeInstaller();
  Update(installer);
  TreeSnapshot a = ClientTree();
  // deltas = false means the channel names no delta, so the client builds the update from B's full
  // manifest.
  publisher_.WriteChannel({.version = "2025.2.1.1", .serial = 2, .deltas = false});
  Update(installer);
  EXPECT_EQ(Installer::ReadInstalled(client())->Version(), "2025.2.1.1");

  // Rollback returns the version it restored. The tree must then equal the snapshot taken under A,
  // and B is recorded as skipped.
  EXPECT_EQ(installer.Rollback(client()), "2025.1.1.1");
  EXPECT_EQ(ClientTree(), a);
  EXPECT_EQ(ClientLayout::ReadSkipped(client()), std::vector<std::string>{"2025.2.1.1"});
  EXPECT_TRUE(Update(installer).Skipped) << "the version rolled back from is skipped";
}

// Every kind of server file altered after publication is refused, and the client folder stays
// exactly as it was.
TEST_F(RoadTest, TamperedServerFilesAreRefusedAndChangeNothing) {
  // One tampering scenario. Each field is set per case, and the defaults describe a signed channel
  // that names the delta.
  struct Case {
    const char* intent;
    std::function<void(ReleasePublisher&)> tamper;
    std::string message;  // a part of the refusal's message
    bool deltas = true;   // whether the channel names the delta
    bool sign = true;
  };
  const std::string b = "2025.2.1.1";
  // Maps a file of B to its object's path on the server, which is derived from the file's SHA-256
  // hex.
  auto object_of = [&](const std::string& path) {
    return Format::ObjectPath(publisher_.EntryOf(b, path).Sha256().Hex());
  };
  std::vector<Case> cases = {
      {"object bytes changed",
       [&](ReleasePublisher& p) { p.Put(object_of("data/new.pak"), ReleasePublisher::Compress(AsBytes("only in X"))); },
       "does not match the signed release"},
      {"patch changed",
       [&](ReleasePublisher& p) {
         // Takes the patch from the first listed old hash to B's executable and replaces it with a
         // well-formed patch from A's executable bytes to "evil". The patch applies cleanly but
         // gives the wrong result.
         const FileEntry& entry = p.EntryOf(b, "zelvomarun");
         std::string old = entry.Patches()->begin()->first;
         p.Put(Format::PatchPath(old, entry.Sha256().Hex()),
               ReleasePublisher::MakePatch(AsBytes(kReleaseA[0].second.content), AsBytes("evil")));
       },
       "does not match the signed release"},
      {"delta manifest changed", [&](ReleasePublisher& p) { p.Put(Format::DeltaPath(b, "linux-x64", "2025.1.1.1"), "x"); },
       "does not match the signed release"},
      {"full manifest changed", [&](ReleasePublisher& p) { p.Put(Format::ManifestPath(b, "linux-x64"), "x"); },
       "does not match the signed release", false},
      {"channel signed by another key", [](ReleasePublisher&) {}, "the channel file is not signed by a Zelvo Marun release key",
       true, false},
      {"channel changed after signing",
       [&](ReleasePublisher& p) {
         // Flips one bit in the middle of the signed channel file, so its signature no longer
         // covers its contents.
         Bytes channel = ReadFileBytes(p.PathOf(Format::ChannelPath("stable")));
         channel[channel.size() / 2] ^= 1;
         p.Put(Format::ChannelPath("stable"), channel);
       },
       "the channel file is not signed by a Zelvo Marun release key"},
  };
  // A is installed once, and every case then tries to move that same client from A to a tampered
  // B.
  PublishAB();
  publisher_.WriteChannel({.version = "2025.1.1.1", .serial = 1});
  Installer installer = MakeInstaller();
  Update(installer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intent);
    // What an earlier refused case staged must not serve this one.
    fs::remove_all(ClientLayout::StagingRoot(client()));
    // Republishing B and rewriting the channel each round gives every case an untampered B, so
    // only its own alteration differs.
    publisher_.Publish({.version = b, .files = kReleaseB, .packs = 2, .deltas_from = {"2025.1.1.1"}});
    publisher_.WriteChannel({.version = b, .serial = 2, .deltas = c.deltas, .sign = c.sign});
    c.tamper(publisher_);
    // Snapshot before the attempt and compare after: a refused update must leave the client folder
    // exactly as it was.
    TreeSnapshot before = ClientTree();
    try {
      Update(installer);
      ADD_FAILURE() << "the update went through";
    } catch (const std::exception& error) {
      // Any std::exception is accepted; only the presence of the expected text in its message is
      // checked.
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
    EXPECT_EQ(ClientTree(), before);
  }
}

TEST_F(RoadTest, ATamperedPackFailsTheFirstInstallAndInstallsNothing) {
  PublishAB();
  publisher_.WriteChannel({.version = "2025.1.1.1", .serial = 1});
  // Takes the first pack of A's manifest and flips its last byte. The file stays at the path named
  // by its hash, so its contents no longer match that hash.
  const PackRef& pack = publisher_.ManifestOf("2025.1.1.1").Packs()->front();
  Bytes bytes = ReadFileBytes(publisher_.PathOf(Format::PackPath(pack.Sha256())));
  bytes.back() ^= 1;
  publisher_.Put(Format::PackPath(pack.Sha256()), bytes);
  Installer installer = MakeInstaller();
  try {
    Update(installer);
    ADD_FAILURE() << "the install went through";
  } catch (const InvalidDataError& error) {
    // The refusal names the pack's server path exactly.
    EXPECT_EQ(std::string(error.what()), Format::PackPath(pack.Sha256()) + " does not match the signed release");
  }
  // The client folder stays empty and no installed record is written.
  EXPECT_TRUE(ClientTree().empty());
  EXPECT_FALSE(Installer::ReadInstalled(client()));
}

TEST_F(RoadTest, RefusesAGitCheckout) {
  PublishAB();
  publisher_.WriteChannel({.version = "2025.1.1.1", .serial = 1});
  // A .git folder in the client folder is enough for the installer to refuse with
  // UpdateRefusedException.
  fs::create_directories(client() / ".git");
  Installer installer = MakeInstaller();
  EXPECT_THROW(Update(installer), UpdateRefusedException);
}

// Players move big folders to another disk and leave a link behind. A folder that the update
// writes below is replaced by a real one, so everything below it comes from the release; one
// that it leaves alone stays linked. The player's folders on the other disk are never touched.
const FileSpecs kLinkedA = {
    {"zelvomarun", FileSpec::Exec("client")},
    {"data/common.pak", FileSpec::File(std::string(5000, 'c'))},
    {"data/changed.pak", FileSpec::File("changed one")},
    {"data/old.pak", FileSpec::File("only in A")},
    {"data/sub/deep.pak", FileSpec::File("deep")},
    {"data/default.cfg", FileSpec::Seed("defaults")},
    {"data/alias", FileSpec::Link("common.pak")},
    {"music/theme.ogg", FileSpec::File("theme")},
};
const FileSpecs kLinkedB = {
    {"zelvomarun", FileSpec::Exec("client")},
    {"data/common.pak", FileSpec::File(std::string(5000, 'c'))},
    {"data/changed.pak", FileSpec::File("changed two")},
    {"data/sub/deep.pak", FileSpec::File("deep")},
    {"data/default.cfg", FileSpec::Seed("defaults")},
    {"data/alias", FileSpec::Link("common.pak")},
    {"music/theme.ogg", FileSpec::File("theme")},
};

class LinkedFolderTest : public RoadTest {
 protected:
  // The "other disk" is a sibling of the client folder under client_root_, so the temporary folder
  // cleans both up.
  fs::path Disk() const { return client_root_.Path() / "disk"; }
  TreeSnapshot DiskTree() const { return SnapshotTree(Disk()); }

  // Precondition: the folder exists in the client. It moves out, and a directory symlink with an
  // absolute target takes its place.
  void MoveToDisk(const std::string& folder) {
    fs::create_directories(Disk());
    fs::rename(client() / folder, Disk() / folder);
    fs::create_directory_symlink(Disk() / folder, client() / folder);
  }

  // The tree of a release with music/ left behind its link.
  TreeSnapshot WithMusicLinked(const FileSpecs& files) const {
    TreeSnapshot tree = TreeOf(files);
    tree.erase("music/theme.ogg");
    // A link node holds the target path as its content and 0 as its size.
    tree["music"] = TreeNode{TreeNode::Kind::Link, (Disk() / "music").string(), 0};
    return tree;
  }

  // Returns the paths the repair put back; an empty list means every listed file already matched.
  std::vector<std::string> Repair(Installer& installer) { return installer.RepairAsync(client(), nullptr, {}); }
};

TEST_F(LinkedFolderTest, AnUpdateBelowALinkedFolderFetchesAllOfItAndLeavesTheOtherDiskAlone) {
  publisher_.Publish({.version = "2025.1.1.1", .files = kLinkedA});
  publisher_.Publish({.version = "2025.2.1.1", .files = kLinkedB, .deltas_from = {"2025.1.1.1"}});
  publisher_.WriteChannel({.version = "2025.1.1.1", .serial = 1});
  Installer installer = MakeInstaller();
  Update(installer);
  // After A is installed, both data/ and music/ become links to the other disk.
  MoveToDisk("data");
  MoveToDisk("music");
  const TreeSnapshot disk = DiskTree();

  publisher_.WriteChannel({.version = "2025.2.1.1", .serial = 2});
  const UpdatePlan plan = Update(installer);
  std::vector<std::string> fetched;
  for (const auto& [path, entry] : plan.Fetch) fetched.push_back(path);
  // common.pak, default.cfg and sub/deep.pak are the same in A and B, yet they are fetched because
  // the apply replaces data/'s link with a real folder. The link data/alias is not in the list.
  EXPECT_EQ(fetched, (std::vector<std::string>{"data/changed.pak", "data/common.pak", "data/default.cfg",
                                               "data/sub/deep.pak"}))
      << "all of data/, whose link the apply replaces; nothing of music/, which stays linked";
  // default.cfg below the replaced link comes from the release, so no seed counts as kept.
  EXPECT_EQ(plan.SeedsKept, 0);

  EXPECT_EQ(DescribeDifferences(WithMusicLinked(kLinkedB), ClientTree()), "");
  EXPECT_EQ(DescribeDifferences(disk, DiskTree()), "");
  EXPECT_EQ(Repair(installer), std::vector<std::string>{}) << "every listed file is in place with its size and hash";

  EXPECT_EQ(installer.Rollback(client()), "2025.1.1.1");
  TreeSnapshot linked_a = WithMusicLinked(kLinkedA);
  // After the rollback, music/ is still linked and data/ is a link again. Every data entry of A is
  // therefore dropped from the expected tree and replaced by the link node.
  for (auto it = linked_a.begin(); it != linked_a.end();)
    it = it->first.starts_with("data") ? linked_a.erase(it) : std::next(it);
  linked_a["data"] = TreeNode{TreeNode::Kind::Link, (Disk() / "data").string(), 0};
  EXPECT_EQ(DescribeDifferences(linked_a, ClientTree()), "") << "the rollback puts the player's link back";
  EXPECT_EQ(DescribeDifferences(disk, DiskTree()), "");
  EXPECT_EQ(Repair(installer), std::vector<std::string>{});
}

TEST_F(LinkedFolderTest, ARepairBelowALinkedFolderFetchesAllOfIt) {
  publisher_.Publish({.version = "2025.1.1.1", .files = kLinkedA});
  publisher_.WriteChannel({.version = "2025.1.1.1", .serial = 1});
  Installer installer = MakeInstaller();
  Update(installer);
  MoveToDisk("data");
  // Damages changed.pak in the player's copy on the other disk, behind the link.
  WriteTree(Disk() / "data", {{"changed.pak", FileSpec::File("damaged one")}});
  const TreeSnapshot disk = DiskTree();

  // The repair replaces data/'s link with a real folder and restores everything of A below it.
  // That includes unchanged files, old.pak and the alias link.
  EXPECT_EQ(Repair(installer), (std::vector<std::string>{"data/changed.pak", "data/common.pak", "data/default.cfg",
                                                         "data/old.pak", "data/sub/deep.pak", "data/alias"}));
  EXPECT_EQ(DescribeDifferences(TreeOf(kLinkedA), ClientTree()), "");
  EXPECT_EQ(DescribeDifferences(disk, DiskTree()), "") << "the damaged copy on the other disk is the player's";
  // A second repair finds nothing more to put back.
  EXPECT_EQ(Repair(installer), std::vector<std::string>{});
}

// A seed file that the player has made a link to a copy of their own is a file there: neither
// the link nor its target is replaced.
TEST_F(RoadTest, ASeedThatLinksToThePlayersOwnCopyIsLeftAlone) {
  PublishAB();
  publisher_.WriteChannel({.version = "2025.1.1.1", .serial = 1});
  Installer installer = MakeInstaller();
  Update(installer);
  // The player's copy lives outside the client folder, next to it under client_root_.
  const fs::path mine = client_root_.Path() / "my-settings.cfg";
  WriteTree(client_root_.Path(), {{"my-settings.cfg", FileSpec::File("mine")}});
  fs::remove(client() / "config/user.cfg");
  // The seed path becomes a symlink to that copy, which stands in place of the installed seed.
  fs::create_symlink(mine, client() / "config/user.cfg");

  publisher_.WriteChannel({.version = "2025.2.1.1", .serial = 2});
  const UpdatePlan plan = Update(installer);
  // B's seed is not fetched and counts as kept, the link still points at the player's copy, and
  // that copy's contents are unchanged.
  EXPECT_FALSE(plan.Fetch.contains("config/user.cfg"));
  EXPECT_EQ(plan.SeedsKept, 1);
  EXPECT_EQ(fs::read_symlink(client() / "config/user.cfg"), mine);
  EXPECT_EQ(AsText(ReadFileBytes(mine)), "mine");
}

// A versioned layout: a link to the current folder and a link through it into that folder.
TEST_F(RoadTest, LinksThroughLinksThatStayInsideInstall) {
  // run resolves through current to v2/run, and both links stay inside the client folder.
  const FileSpecs release = {
      {"v2/run", FileSpec::Exec("run v2")},
      {"current", FileSpec::Link("v2")},
      {"run", FileSpec::Link("current/run")},
  };
  publisher_.Publish({.version = "2025.1.1.1", .files = release});
  publisher_.WriteChannel({.version = "2025.1.1.1", .serial = 1});
  Installer installer = MakeInstaller();
  Update(installer);
  EXPECT_EQ(ClientTree(), TreeOf(release));
  // Reading through the chain of two links yields v2's executable contents.
  EXPECT_EQ(AsText(ReadFileBytes(client() / "run")), "run v2");
  EXPECT_EQ(installer.RepairAsync(client(), nullptr, {}), std::vector<std::string>{});
}

}  // namespace
}  // namespace zm::test
