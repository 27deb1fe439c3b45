// Where other paths meet the paths of one release without regard to case. On a drive that
// compares names so (NTFS, exFAT, FAT32), "Tex/A.txt" of one release and "tex/a.txt" of the next
// name one file: a journal that removed the first after installing the second would take the
// new file out. The apply and the journal runner ask this table which paths are such.
//
// Built once per journal on such drives only; immutable afterwards and safe to read from any
// thread. Holds one key and one spelling per path and folder of the release.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "updates/documents/release_documents.h"

namespace zm {

class CaseCollisions {
 public:
  // Every path of the release and every folder above one.
  explicit CaseCollisions(const FileMap& files);

  // True when path, or one of its folders, names without regard to case a path or folder of
  // the release that is spelled otherwise.
  bool Differs(std::string_view path) const;

  // The release's own spelling of the path or folder that path names without regard to case;
  // null when the release has none.
  const std::string* Spelling(std::string_view path) const;

 private:
  std::unordered_map<std::u32string, std::string> spellings_;
};

}  // namespace zm
