#include "support/folder_snapshot.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace zm::test {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void Fail(const fs::path& path) {
  throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
}

// What one path is, without following a link: its kind, its permission bits (none on Windows,
// where files have no modes) and a link's target text.
struct Inspected {
  TreeNode::Kind kind = TreeNode::Kind::Other;
  unsigned mode = 0;
  std::string link;
};

#ifdef _WIN32
// Names and link targets as UTF-8, as on Linux; the narrow string() of a path would use the
// ANSI code page.
std::string Utf8(const fs::path& path) {
  std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

Inspected Inspect(const fs::path& path) {
  std::error_code error;
  fs::file_status status = fs::symlink_status(path, error);
  if (error) throw std::runtime_error("cannot read " + path.string() + ": " + error.message());
  Inspected found;
  if (fs::is_directory(status)) {
    found.kind = TreeNode::Kind::Folder;
  } else if (fs::is_symlink(status)) {
    found.kind = TreeNode::Kind::Link;
    fs::path target = fs::read_symlink(path, error);
    if (error) throw std::runtime_error("cannot read " + path.string() + ": " + error.message());
    found.link = Utf8(target);
  } else if (fs::is_regular_file(status)) {
    found.kind = TreeNode::Kind::File;
  }
  return found;
}
#else
std::string Utf8(const fs::path& path) { return path.string(); }

Inspected Inspect(const fs::path& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) Fail(path);
  Inspected found;
  found.mode = info.st_mode & 07777;
  if (S_ISDIR(info.st_mode)) {
    found.kind = TreeNode::Kind::Folder;
  } else if (S_ISLNK(info.st_mode)) {
    found.kind = TreeNode::Kind::Link;
    found.mode = 0;
    std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) Fail(path);
    target.resize(static_cast<std::size_t>(n));
    found.link = target;
  } else if (S_ISREG(info.st_mode)) {
    found.kind = TreeNode::Kind::File;
  }
  return found;
}
#endif

// Adds what lies below folder; returns whether anything was recorded.
bool Walk(const fs::path& folder, const std::string& prefix, const SnapshotOptions& options, bool top,
          TreeSnapshot& out) {
  std::vector<fs::path> children;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    children.push_back(it->path());
  if (error) throw std::runtime_error("cannot list " + folder.string() + ": " + error.message());

  bool any = false;
  for (const fs::path& child : children) {
    const std::string name = Utf8(child.filename());
    if (top && std::find(options.leave_out.begin(), options.leave_out.end(), name) != options.leave_out.end())
      continue;
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    const Inspected found = Inspect(child);
    TreeNode node;
    node.kind = found.kind;
    node.mode = found.mode;
    if (found.kind == TreeNode::Kind::Folder) {
      bool inside = Walk(child, relative, options, false, out);
      if (inside || options.empty_folders) out[relative] = node;
      any = any || inside || options.empty_folders;
      continue;
    }
    if (found.kind == TreeNode::Kind::Link) {
      node.data = found.link;
    } else if (found.kind == TreeNode::Kind::File) {
      std::ifstream in(child, std::ios::binary);
      if (!in) Fail(child);
      node.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    out[relative] = node;
    any = true;
  }
  return any;
}

std::string Describe(const TreeNode& node) {
  std::ostringstream text;
  switch (node.kind) {
    case TreeNode::Kind::File: text << "file " << node.data.size() << " bytes"; break;
    case TreeNode::Kind::Folder: text << "folder"; break;
    case TreeNode::Kind::Link: text << "link -> " << node.data; break;
    case TreeNode::Kind::Other: text << "special file"; break;
  }
  if (node.kind != TreeNode::Kind::Link) text << " mode " << std::oct << node.mode;
  if (node.kind == TreeNode::Kind::File && node.data.size() <= 40) text << " \"" << node.data << "\"";
  return text.str();
}

}  // namespace

TreeSnapshot SnapshotTree(const std::filesystem::path& root, const SnapshotOptions& options) {
  TreeSnapshot out;
  Walk(root, "", options, true, out);
  return out;
}

std::string DescribeDifferences(const TreeSnapshot& expected, const TreeSnapshot& actual) {
  std::string text;
  for (const auto& [path, node] : expected) {
    auto found = actual.find(path);
    if (found == actual.end())
      text += "- " + path + ": " + Describe(node) + "\n";
    else if (!(found->second == node))
      text += "~ " + path + ": " + Describe(node) + " became " + Describe(found->second) + "\n";
  }
  for (const auto& [path, node] : actual)
    if (!expected.contains(path)) text += "+ " + path + ": " + Describe(node) + "\n";
  return text;
}

}  // namespace zm::test
