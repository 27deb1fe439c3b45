/*
 * Builds test fixtures for client update tests from a list of path-to-spec pairs. FileMapOf turns
 * specs into manifest entries with SHA-256 hashes. WriteTree and InstallTree lay them out on disk,
 * and InstallTree also records an installed state. PlanFor picks the files that differ from an
 * installed state, and Stage writes exactly those into the staging folder, looking each one up
 * again in the same specs. TreeOf and ContentsOf give expected snapshots to compare against the
 * trees the installer leaves.
 */
#include "support/client_release.h"

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include "updates/disk/atomic_file.h"
#include "updates/disk/drive_probe.h"
#include "updates/installer/client_layout.h"
#include "updates/installer/installer.h"
#include "updates/json/format.h"
#include "updates/platform/files.h"
#include "updates/security/hashing.h"

namespace zm::test {
namespace {

namespace fs = std::filesystem;

// Recurses up to the first ancestor that exists, then creates folders top-down. An empty path,
// which is the parent of a bare relative name, ends the recursion.
void MakeFolders(const fs::path& folder) {
  if (folder.empty()) return;
  Sys::Info info;
  if (Sys::Stat(folder, info, false) == 0) return;
  MakeFolders(folder.parent_path());
  if (Sys::MakeFolder(folder) != 0) throw std::runtime_error("cannot make " + folder.string());
  Sys::SetMode(folder, 0755);
}

void WriteFile(const fs::path& path, const std::string& content, unsigned mode) {
  MakeFolders(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // The inner scope closes the stream before the mode is set below.
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  // A drive that keeps no modes (FAT32) refuses them; its trees are compared without them.
  if (Sys::SetMode(path, mode) != 0 && !DriveProbe::NoModesError(errno))
    throw std::runtime_error("cannot chmod " + path.string());
}

// A linear search where the first match wins. A path with no spec throws rather than staging empty
// content.
const FileSpec& SpecOf(const FileSpecs& files, const std::string& path) {
  for (const auto& [p, spec] : files)
    if (p == path) return spec;
  throw std::runtime_error("no file spec for " + path);
}

}  // namespace

FileMap FileMapOf(const FileSpecs& files) {
  FileMap map;
  for (const auto& [path, spec] : files) {
    if (spec.link) {
      // A link entry carries only its target, with zero size and no hash.
      map.Set(path, FileEntry(0, "", 0, std::nullopt, std::nullopt, spec.link));
      continue;
    }
    int64_t size = static_cast<int64_t>(spec.content.size());
    // The size fills both the first and third fields, so Z() equals the content length. Seed and
    // exec flags are stored only when true and omitted otherwise.
    map.Set(path, FileEntry(size, Sha256::Hex(AsBytes(spec.content)), size,
                            spec.seed ? std::optional<bool>(true) : std::nullopt,
                            spec.exec ? std::optional<bool>(true) : std::nullopt));
  }
  return map;
}

void WriteTree(const fs::path& root, const FileSpecs& files) {
  MakeFolders(root);
  for (const auto& [path, spec] : files) {
    fs::path target = root / Sys::PathOf(path);
    if (spec.link) {
      MakeFolders(target.parent_path());
      if (Sys::MakeLink(*spec.link, target) != 0)
        throw std::runtime_error("cannot link " + target.string());
    } else {
      WriteFile(target, spec.content, spec.exec ? 0755 : 0644);
    }
  }
}

InstalledState StateOf(const std::string& version, int64_t serial, const FileSpecs& files,
                       std::optional<std::string> previous) {
  return InstalledState(1, version, serial, "linux-x64", Timestamp::UtcNow(), FileMapOf(files), std::move(previous));
}

void InstallTree(const fs::path& folder, const std::string& version, int64_t serial, const FileSpecs& files,
                 std::optional<std::string> previous) {
  WriteTree(folder, files);
  // The state folder must exist before the atomic write can create its file inside it.
  MakeFolders(Installer::StatePath(folder));
  WriteFileAtomic(ClientLayout::InstalledPath(folder),
                  Format::Write(StateOf(version, serial, files, std::move(previous))));
}

UpdatePlan PlanFor(const std::string& version, int64_t serial, const std::optional<InstalledState>& installed,
                   const FileSpecs& files) {
  UpdatePlan plan;
  plan.Channel = ChannelFile(1, "stable", serial, version, Timestamp::UtcNow(), false, 0, std::nullopt);
  plan.Installed = installed;
  plan.Files = FileMapOf(files);
  for (const auto& [path, entry] : plan.Files) {
    if (entry.Link()) continue;
    // A file is skipped only when the installed entry is a regular file with the same size and
    // hash. The same content installed as a link is still fetched.
    const FileEntry* old = installed && installed->Files() ? installed->Files()->Find(path) : nullptr;
    if (old && !old->Link() && old->Size() == entry.Size() && old->Sha256() == entry.Sha256()) continue;
    plan.Fetch.Set(path, entry);
    // For example, two changed files of 3 and 5 bytes give Bytes = 8.
    plan.Bytes += entry.Z();
  }
  return plan;
}

void Stage(const fs::path& folder, const UpdatePlan& plan, const FileSpecs& files) {
  const fs::path staging = ClientLayout::StagingRoot(folder) / plan.Channel.Version() / "files";
  // Staged files are always written 0644, even when the spec is executable.
  for (const auto& [path, entry] : plan.Fetch) WriteFile(staging / Sys::PathOf(path), SpecOf(files, path).content, 0644);
}

TreeSnapshot TreeOf(const FileSpecs& files) {
  TreeSnapshot tree;
  for (const auto& [path, spec] : files) {
    // Records every ancestor as a folder. For "a/b/c" this gives "a" and "a/b", each with mode
    // 0755.
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      tree[path.substr(0, slash)] = TreeNode{TreeNode::Kind::Folder, "", 0755};
    if (spec.link)
      tree[path] = TreeNode{TreeNode::Kind::Link, *spec.link, 0};
    else
#ifdef _WIN32
      tree[path] = TreeNode{TreeNode::Kind::File, spec.content, 0644u};  // Windows keeps no modes
#else
      tree[path] = TreeNode{TreeNode::Kind::File, spec.content, spec.exec ? 0755u : 0644u};
#endif
  }
  return tree;
}

Contents ContentsOf(const TreeSnapshot& tree) {
  Contents contents;
  for (const auto& [path, node] : tree) {
    if (node.kind == TreeNode::Kind::Folder) continue;
    // Folders are dropped and links are shown as "-> target", matching the form ContentsOf
    // produces for specs.
    contents[path] = (node.kind == TreeNode::Kind::Link ? "-> " : "") + node.data;
  }
  return contents;
}

Contents ContentsOf(const FileSpecs& files) {
  Contents contents;
  for (const auto& [path, spec] : files) contents[path] = spec.link ? "-> " + *spec.link : spec.content;
  return contents;
}

}  // namespace zm::test
