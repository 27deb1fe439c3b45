// A snapshot of a folder tree (every path below it with its kind, content or link target, and
// mode) for tests that must show that a folder holds exactly a given release: crash tests and
// soaks compare the snapshot after recovery with the snapshot of the old or the new release.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zm::test {

struct TreeNode {
  enum class Kind { File, Folder, Link, Other };
  Kind kind = Kind::File;
  std::string data;   // a file's content or a link's target text
  unsigned mode = 0;  // permission bits of files and folders; 0 for links

  bool operator==(const TreeNode&) const = default;
};

// Relative paths with '/' separators, in byte order.
using TreeSnapshot = std::map<std::string, TreeNode>;

struct SnapshotOptions {
  // Names directly below the root that are left out with everything in them (e.g. ".zm").
  std::vector<std::string> leave_out;
  // Whether folders holding nothing (after leaving out) are recorded. The journal never removes
  // a folder that it emptied, so release comparisons usually leave them out.
  bool empty_folders = true;
};

// Reads the whole tree below root (root itself not included); links are recorded, never
// followed. Throws std::runtime_error when something cannot be read.
TreeSnapshot SnapshotTree(const std::filesystem::path& root, const SnapshotOptions& options = {});

// One line per path that differs ("+ path: ...", "- path: ...", "~ path: ..."); empty when the
// two are equal. For failure messages.
std::string DescribeDifferences(const TreeSnapshot& expected, const TreeSnapshot& actual);

}  // namespace zm::test
