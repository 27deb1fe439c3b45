/*
 * Builds a TreeSnapshot by walking a folder recursively, and turns two snapshots into a readable
 * list of differences. Walk lists each folder's children before inspecting any of them. It records
 * files with their content and mode, links with their target text only, and other kinds with their
 * mode alone. A folder is recorded after its contents, and only when something below it was
 * recorded or empty folders are wanted. leave_out applies at the top level only.
 * DescribeDifferences renders each node through Describe.
 */
#include "support/folder_snapshot.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "updates/platform/files.h"

namespace zm::test {
namespace {

namespace fs = std::filesystem;

// The message takes errno as the failing call left it, so nothing may run between that call and
// this one.
[[noreturn]] void Fail(const fs::path& path) {
  throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
}

// Adds what lies below folder; returns whether anything was recorded.
bool Walk(const fs::path& folder, const std::string& prefix, const SnapshotOptions& options, bool top,
          TreeSnapshot& out) {
  // Children are gathered first, so a listing error throws before any entry of this folder is
  // recorded; their order does not matter, since the map keys sort them.
  std::vector<fs::path> children;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    children.push_back(it->path());
  if (error) throw std::runtime_error("cannot list " + folder.string() + ": " + error.message());

  bool any = false;
  for (const fs::path& child : children) {
    const std::string name = child.filename().string();
    if (top && std::find(options.leave_out.begin(), options.leave_out.end(), name) != options.leave_out.end())
      continue;
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    Sys::Info info;
    if (Sys::Stat(child, info, false) != 0) Fail(child);
    TreeNode node;
    if (info.kind == Sys::Kind::Folder) {
      node.kind = TreeNode::Kind::Folder;
      node.mode = info.mode;
      bool inside = Walk(child, relative, options, false, out);
      // With empty_folders off, a folder holding only empty folders records nothing: a/b with no
      // files below gives neither "a" nor "a/b", and the false return passes that up.
      if (inside || options.empty_folders) out[relative] = node;
      any = any || inside || options.empty_folders;
      continue;
    }
    if (info.kind == Sys::Kind::Link) {
      // Links keep mode 0, so two links compare equal on their target text alone.
      node.kind = TreeNode::Kind::Link;
      std::string target;
      if (Sys::ReadLink(child, target) != 0) Fail(child);
      node.data = target;
    } else if (info.kind == Sys::Kind::File) {
      node.kind = TreeNode::Kind::File;
      node.mode = info.mode;
      std::ifstream in(child, std::ios::binary);
      if (!in) Fail(child);
      node.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
      node.kind = TreeNode::Kind::Other;
      node.mode = info.mode;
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
  // Modes print in octal, so 0644 shows as "mode 644"; file content is quoted only up to 40 bytes
  // to keep messages short.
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
  // A path present in both with a different node prints "~" with the expected node first; a path
  // missing from actual prints "-". Extras print "+" in the second loop, so all "+" lines follow
  // the others, each group in byte order of path.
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
