// Writes a seed corpus for every fuzz target into <folder>/<target>/, made from what the test
// publisher puts on an update server: two releases with packs, patches and a delta, a signed
// channel with login values, an announced address and a launcher build, the state documents
// a client folder holds after such an update, and a few hostile packs and archives.
//
// Usage: zm-fuzz-seeds <folder>. Deterministic; overwrites what it wrote before.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launcher_core/settings/launcher_settings.h"
#include "support/release_publisher.h"
#include "support/temp_folder.h"
#include "updates/codecs/zstd.h"
#include "updates/disk/streams.h"
#include "updates/documents/server_layout.h"
#include "updates/json/format.h"

namespace fs = std::filesystem;
using zm::Bytes;
using zm::ByteView;
using zm::test::FileSpec;
using zm::test::ReleasePublisher;
using zm::test::TarEntrySpec;

namespace {

class Seeds {
 public:
  explicit Seeds(fs::path root) : root_(std::move(root)) {}

  // A seed for target: the prefix bytes (each target's mode bytes), then the body.
  void Add(const std::string& target, std::string_view prefix, ByteView body) {
    const fs::path folder = root_ / target;
    fs::create_directories(folder);
    int& count = counts_[target];
    std::ofstream file(folder / ("seed-" + std::to_string(++count)), std::ios::binary | std::ios::trunc);
    file.write(prefix.data(), static_cast<std::streamsize>(prefix.size()));
    file.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
    if (!file) throw std::runtime_error("cannot write a seed below " + folder.string());
  }
  void Add(const std::string& target, std::string_view prefix, std::string_view body) {
    Add(target, prefix, zm::AsBytes(body));
  }

 private:
  fs::path root_;
  std::map<std::string, int> counts_;
};

std::string Joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& piece : pieces) {
    if (!out.empty()) out.push_back('\0');
    out += piece;
  }
  return out;
}

// The patch seed layout of the zstd target: mode 1, the reference's length (two bytes, little
// end first) and bytes, a size kind that keeps the size as it is, two size bytes, the patch.
std::string PatchSeed(std::string_view old, std::string_view now) {
  const Bytes patch = ReleasePublisher::MakePatch(zm::AsBytes(old), zm::AsBytes(now));
  std::string seed = {'\1', static_cast<char>(old.size() & 0xff), static_cast<char>(old.size() >> 8)};
  seed += old;
  seed += {'\2', static_cast<char>(now.size() & 0xff), static_cast<char>((now.size() >> 8) & 0xff)};
  seed += zm::AsText(patch);
  return seed;
}

void Write(Seeds& seeds, const fs::path& scratch) {
  const std::string v1 = "2025.1.1.1";
  const std::string v2 = "2025.2.1.1";
  const std::string old_text = "first build of the client, with text that a patch can reuse\n";
  const std::string new_text = "second build of the client, with text that a patch can reuse\n";
  ReleasePublisher publisher(scratch / "server");
  publisher.Publish({.version = v1,
                     .files = {{"client.bin", FileSpec::Exec(old_text)},
                               {"data/one.txt", FileSpec::File("one")},
                               {"data/empty", FileSpec::File("")},
                               {"config/user.cfg", FileSpec::Seed("volume=3")},
                               {"lib/current.so", FileSpec::Link("../client.bin")}},
                     .packs = 2,
                     .notes = "First release."});
  publisher.Publish({.version = v2,
                     .files = {{"client.bin", FileSpec::Exec(new_text)},
                               {"data/one.txt", FileSpec::File("one")},
                               {"data/two/\xc3\xa9t\xc3\xa9.txt", FileSpec::File("two")},
                               {"config/user.cfg", FileSpec::Seed("volume=3")}},
                     .packs = 1,
                     .deltas_from = {v1},
                     .notes = "Second release."});
  const zm::FileRef launcher = publisher.PublishLauncher(
      "1.2.0", {{"zelvomarun-launcher", FileSpec::Exec("#!/bin/sh\n")}, {"libzm.so", FileSpec::File("lib")}});
  const zm::ChannelFile channel = publisher.WriteChannel(
      {.version = v2,
       .serial = 7,
       .login = "{\"7\":{\"build\":\"b7\",\"assetsHash\":\"" + std::string(64, 'c') + "\"}}",
       .update_url = "\"https://updates.example.com/next/\"",
       .launcher = zm::LauncherRelease("1.2.0", zm::FileRefMap{{"linux-x64", launcher}})});
  auto server_file = [&](const std::string& path) { return zm::ReadFileBytes(publisher.PathOf(path)); };

  // Documents as the server holds them (manifests decompressed) and as a client folder does.
  const Bytes channel_bytes = server_file(zm::Format::ChannelPath("stable"));
  const Bytes signature_bytes = server_file(zm::Format::SignaturePath("stable"));
  const Bytes manifest_bytes = zm::Zstd::Decompress(server_file(zm::Format::ManifestPath(v2, "linux-x64")), 1 << 24);
  const Bytes old_manifest_bytes =
      zm::Zstd::Decompress(server_file(zm::Format::ManifestPath(v1, "linux-x64")), 1 << 24);
  const Bytes delta_bytes = zm::Zstd::Decompress(server_file(zm::Format::DeltaPath(v2, "linux-x64", v1)), 1 << 24);
  const zm::Manifest& manifest = publisher.ManifestOf(v2);
  const zm::Manifest& old_manifest = publisher.ManifestOf(v1);
  const zm::InstalledState installed(1, v2, 7, "linux-x64", channel.Published(), manifest.Files(), v1);
  const zm::Journal journal(1, "update", v1, v2, ".zm/staging/" + v2 + "/files", ".zm/backup/" + v1,
                            std::vector<zm::JournalStep>{{"put", "client.bin"},
                                                         {"remove", "lib/current.so"},
                                                         {"link", "lib/next.so", "../client.bin"}},
                            installed, std::vector<std::string>{"2024.12.1.1"});
  const zm::LoginFile login(1, 7, zm::LoginMap{{"7", zm::LoginValues("b7", std::string(64, 'c'))}});
  const zm::SkipList skip = {"2024.12.1.1", v1};

  const std::vector<std::pair<char, Bytes>> documents = {
      {'0', channel_bytes},
      {'1', signature_bytes},
      {'2', manifest_bytes},
      {'2', old_manifest_bytes},
      {'3', delta_bytes},
      {'4', zm::Format::Write(installed)},
      {'5', zm::Format::Write(journal)},
      {'6', zm::Format::Write(skip)},
      {'7', zm::Format::Write(login)},
      {'8', zm::Format::Write(*manifest.Files())},
      {'9', zm::Format::Write(manifest.Files()->begin()->second)},
      {':', zm::Format::Write(*channel.Launcher())},
      {';', zm::Format::Write(zm::JournalStep("link", "a/b", "../c"))},
      {'<', zm::Format::Write(zm::LoginValues("b7", std::string(64, 'c')))},
      {'=', zm::Format::Write(channel.Published())},
      {'>', zm::Format::Write(*channel.Login())},
      {'?', zm::Format::Write(*channel.Deltas())},
  };
  for (const auto& [type, bytes] : documents) seeds.Add("format_read", std::string(1, type), bytes);

  // validate: 0 channel, 1 manifest, 2 delta, 3 file list.
  seeds.Add("validate", "0", channel_bytes);
  seeds.Add("validate", "1", manifest_bytes);
  seeds.Add("validate", "1", old_manifest_bytes);
  seeds.Add("validate", "2", delta_bytes);
  seeds.Add("validate", "3", zm::Format::Write(*old_manifest.Files()));

  // path_rules: the release paths of a file list, then link places with their targets.
  std::vector<std::string> paths;
  for (const auto& [path, entry] : *old_manifest.Files()) paths.push_back(path);
  seeds.Add("path_rules", "", Joined(paths));
  seeds.Add("path_rules", "", Joined({"lib/current.so", "../client.bin", "bin/x", "../../y", "a/b", "c/./d//e"}));

  // update_server and command_line: the addresses and arguments a user or channel gives.
  for (const char* url : {"https://updates.example.com/next/", "http://127.0.0.1:8080/u", "HTTPS://Host:443/a/b?c#d"})
    seeds.Add("update_server", "", url);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--check"},
                                             {"--url", "https://updates.example.com/", "--no-start"},
                                             {"--repair", "--watch", " 30 "},
                                             {"--rollback", "--folder", "/games/zm"},
                                             {"--help"}})
    seeds.Add("command_line", "", Joined(args));

  // launcher_settings: the documents the launcher writes.
  seeds.Add("launcher_settings", "", zm::core::LauncherSettings("/games/zm", "https://updates.example.com/").Encode());
  seeds.Add("launcher_settings", "", zm::core::LauncherSettings(std::nullopt, std::nullopt).Encode());

  // zstd: objects through the stream (mode 0, then the piece and read size bytes), patches.
  for (const auto& [path, entry] : *manifest.Files()) {
    if (entry.IsLink()) continue;
    seeds.Add("zstd", std::string{'\0', '\1', '\7'}, server_file(zm::Format::ObjectPath(entry.Sha256().Hex())));
  }
  seeds.Add("zstd", "", PatchSeed(old_text, new_text));

  // pack: the published packs, and hand-made ones that must be refused.
  for (const zm::Manifest* m : {&manifest, &old_manifest})
    for (const zm::PackRef& pack : *m->Packs())
      seeds.Add("pack", std::string(1, '\0'), server_file(zm::Format::PackPath(pack.Sha256())));
  const std::vector<std::vector<TarEntrySpec>> hostile_packs = {
      {{"data", "", '5'}, TarEntrySpec::File("data/x.txt", "x"), TarEntrySpec::Link("data/link", "../../outside")},
      {TarEntrySpec::File("../outside.txt", "out"), TarEntrySpec::File("ok.txt", "ok")},
      {TarEntrySpec::File("a", "file"), TarEntrySpec::File("a/b", "below a file")},
  };
  for (const auto& entries : hostile_packs) seeds.Add("pack", std::string(1, '\2'), ReleasePublisher::MakePack(entries));

  // launcher_archive: the published build and hand-made archives, for linux-x64 (mode 1).
  seeds.Add("launcher_archive", "\1", server_file(zm::Format::LauncherPath("1.2.0", "linux-x64")));
  const std::vector<std::vector<TarEntrySpec>> hostile_archives = {
      {TarEntrySpec::File("zelvomarun-launcher", "exe"), TarEntrySpec::File("ZELVOMARUN-LAUNCHER", "twice")},
      {TarEntrySpec::File("zelvomarun-launcher", "exe"), TarEntrySpec::Link("lib.so", "/etc/passwd")},
      {TarEntrySpec::File("sub/zelvomarun-launcher", "exe"), TarEntrySpec::File(".hidden", "h")},
  };
  for (const auto& entries : hostile_archives)
    seeds.Add("launcher_archive", "\1", ReleasePublisher::MakePack(entries));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
    return 2;
  }
  try {
    const fs::path root = argv[1];
    fs::remove_all(root);
    Seeds seeds(root);
    zm::test::TempFolder scratch;
    Write(seeds, scratch.Path());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zm-fuzz-seeds: %s\n", error.what());
    return 1;
  }
  return 0;
}
