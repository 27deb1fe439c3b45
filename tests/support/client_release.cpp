#include "support/client_release.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fstream>
#include <stdexcept>

#include "updates/atomic_file.h"
#include "updates/format.h"
#include "updates/hashing.h"
#include "updates/installer.h"

namespace zm::test {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// Windows files have no modes: folders and files are made plainly, and symbolic links (which
// need a privilege there) are not made at all.
void MakeFolders(const fs::path& folder) {
  if (!folder.empty()) fs::create_directories(folder);
}

void WriteFile(const fs::path& path, const std::string& content, unsigned) {
  MakeFolders(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void MakeLink(const fs::path&, const fs::path& target) {
  throw std::runtime_error("test trees with symbolic links are not made on Windows: " + target.string());
}
#else
void MakeFolders(const fs::path& folder) {
  if (folder.empty()) return;
  struct stat info;
  if (::lstat(folder.c_str(), &info) == 0) return;
  MakeFolders(folder.parent_path());
  if (::mkdir(folder.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + folder.string());
  ::chmod(folder.c_str(), 0755);
}

void WriteFile(const fs::path& path, const std::string& content, unsigned mode) {
  MakeFolders(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path.string());
}

void MakeLink(const fs::path& link, const fs::path& target) {
  if (::symlink(link.c_str(), target.c_str()) != 0) throw std::runtime_error("cannot link " + target.string());
}
#endif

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
      map.Set(path, FileEntry(0, "", 0, std::nullopt, std::nullopt, spec.link));
      continue;
    }
    int64_t size = static_cast<int64_t>(spec.content.size());
    map.Set(path, FileEntry(size, Sha256::Hex(AsBytes(spec.content)), size,
                            spec.seed ? std::optional<bool>(true) : std::nullopt,
                            spec.exec ? std::optional<bool>(true) : std::nullopt));
  }
  return map;
}

void WriteTree(const fs::path& root, const FileSpecs& files) {
  MakeFolders(root);
  for (const auto& [path, spec] : files) {
    fs::path target = root / path;
    if (spec.link) {
      MakeFolders(target.parent_path());
      MakeLink(*spec.link, target);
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
  MakeFolders(Installer::StatePath(folder));
  WriteFileAtomic(Installer::InstalledPath(folder), Format::Write(StateOf(version, serial, files, std::move(previous))));
}

UpdatePlan PlanFor(const std::string& version, int64_t serial, const std::optional<InstalledState>& installed,
                   const FileSpecs& files) {
  UpdatePlan plan;
  plan.Channel = ChannelFile(1, "stable", serial, version, Timestamp::UtcNow(), false, 0, std::nullopt);
  plan.Installed = installed;
  plan.Files = FileMapOf(files);
  for (const auto& [path, entry] : plan.Files) {
    if (entry.Link()) continue;
    const FileEntry* old = installed && installed->Files() ? installed->Files()->Find(path) : nullptr;
    if (old && !old->Link() && old->Size() == entry.Size() && old->Sha256() == entry.Sha256()) continue;
    plan.Fetch[path] = entry;
    plan.Bytes += entry.Z();
  }
  return plan;
}

void Stage(const fs::path& folder, const UpdatePlan& plan, const FileSpecs& files) {
  const fs::path staging = Installer::StagingRoot(folder) / plan.Channel.Version() / "files";
  for (const auto& [path, entry] : plan.Fetch) WriteFile(staging / path, SpecOf(files, path).content, 0644);
}

TreeSnapshot TreeOf(const FileSpecs& files) {
  TreeSnapshot tree;
  for (const auto& [path, spec] : files) {
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
      tree[path.substr(0, slash)] = TreeNode{TreeNode::Kind::Folder, "", 0755};
    if (spec.link)
      tree[path] = TreeNode{TreeNode::Kind::Link, *spec.link, 0};
    else
      tree[path] = TreeNode{TreeNode::Kind::File, spec.content, spec.exec ? 0755u : 0644u};
  }
  return tree;
}

}  // namespace zm::test
