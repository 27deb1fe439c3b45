// The test publisher is what every road test trusts; check that what it publishes reads back
// through the engine's own decoders and verifiers.
#include "support/release_publisher.h"

#include <gtest/gtest.h>

#include "support/temp_folder.h"
#include "support/test_signing.h"
#include "updates/codecs/zstd.h"
#include "updates/disk/streams.h"
#include "updates/documents/server_layout.h"
#include "updates/json/format.h"
#include "updates/security/hashing.h"
#include "updates/security/signing.h"

namespace zm::test {
namespace {

// Every document the publisher writes is read back here through the engine's own readers and
// verifiers, and the parsed manifest is compared with the one the publisher reports for the same
// version.
TEST(ReleasePublisherTest, PublishedReleaseReadsBackAndVerifies) {
  TempFolder server;
  ReleasePublisher publisher(server.Path());
  // The first release has two packs, and its manifest must list both at the end of the test.
  publisher.Publish({.version = "2025.1.1.1",
                     .files = {{"bin/zelvomarun", FileSpec::Exec("old client")}, {"data/a.pak", FileSpec::File("aaaa")}},
                     .packs = 2});
  // The second release changes the client, drops data/a.pak, adds data/b.pak and a link, and asks
  // for a delta from the first release.
  publisher.Publish({.version = "2025.1.2.1",
                     .files = {{"bin/zelvomarun", FileSpec::Exec("new client")},
                               {"data/b.pak", FileSpec::File("bbbb")},
                               {"lib", FileSpec::Link("bin")}},
                     .deltas_from = {"2025.1.1.1"},
                     .notes = "fixes"});
  // Serial 7 is set here so that reading it back from the signed channel shows the field
  // round-trips.
  publisher.WriteChannel({.version = "2025.1.2.1", .serial = 7});

  Bytes channel_bytes = ReadFileBytes(publisher.PathOf(Format::ChannelPath("stable")));
  auto signature = Format::Read<SignatureFile>(ReadFileBytes(publisher.PathOf(Format::SignaturePath("stable"))));
  // The signature is checked over the channel's raw bytes as they lie on disk, before they are
  // parsed.
  EXPECT_TRUE(Signing::Verify(channel_bytes, signature, TestReleaseKeys()));
  auto channel = Format::Read<ChannelFile>(channel_bytes);
  EXPECT_EQ(channel.Serial(), 7);
  ASSERT_TRUE(channel.Deltas());
  // The delta is looked up first by platform and then by the version it starts from.
  const FileRef& delta_ref = *channel.Deltas()->Find("linux-x64")->Find("2025.1.1.1");
  auto delta = Format::Read<DeltaManifest>(
      Zstd::Decompress(ReadFileBytes(publisher.PathOf(delta_ref.Path())), 1 << 20));
  // Three entries change (the client, data/b.pak and the lib link), and data/a.pak is the only one
  // removed.
  EXPECT_EQ(delta.Changed()->size(), 3u);
  EXPECT_EQ(*delta.Removed(), std::vector<std::string>{"data/a.pak"});

  auto manifest = Format::Read<Manifest>(
      Zstd::Decompress(ReadFileBytes(publisher.PathOf(channel.Manifests()->Find("linux-x64")->Path())), 1 << 20));
  EXPECT_EQ(manifest, publisher.ManifestOf("2025.1.2.1"));
  const FileEntry& client = *manifest.Files()->Find("bin/zelvomarun");
  ASSERT_TRUE(client.Patches());
  // A patch is named by the old content's hash and the new one's, so applying it to "old client"
  // with the manifest's size must give "new client".
  std::string old_sha = Sha256::Hex(AsBytes("old client"));
  Bytes patch = ReadFileBytes(publisher.PathOf(Format::PatchPath(old_sha, client.Sha256().Hex())));
  EXPECT_EQ(AsText(Zstd::ApplyPatch(AsBytes("old client"), patch, client.Size())), "new client");
  EXPECT_EQ(publisher.ManifestOf("2025.1.1.1").Packs()->size(), 2u);
}

}  // namespace
}  // namespace zm::test
