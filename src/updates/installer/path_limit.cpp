#include "updates/installer/path_limit.h"

#include <climits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "updates/common/errors.h"
#include "updates/installer/client_layout.h"
#include "updates/journal/paths.h"

namespace zm::PathLimit {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr std::size_t kFileLimit = 260 - 1;
constexpr std::size_t kFolderLimit = 260 - 12 - 1;

// A release path's length in the units of a native path: UTF-16 code units. Every UTF-8 lead
// byte begins one, and a four-byte sequence makes two.
std::size_t NativeLength(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++units;
    if (c >= 0xF0) ++units;
  }
  return units;
}
#else
constexpr std::size_t kFileLimit = PATH_MAX - 1;
constexpr std::size_t kFolderLimit = PATH_MAX - 1;

std::size_t NativeLength(std::string_view utf8) { return utf8.size(); }
#endif

}  // namespace

std::size_t FileLimit() { return kFileLimit; }
std::size_t FolderLimit() { return kFolderLimit; }

namespace {

// Refuses the first path that, below one of the roots, would be too long, or whose folder would.
class Measure {
 public:
  explicit Measure(std::vector<JournalFiles::Root> roots) : roots_(std::move(roots)) {}

  void Check(std::string_view path) const {
    const std::size_t slash = path.rfind('/');
    const std::size_t length = NativeLength(path);
    const std::size_t folder_length = slash == std::string_view::npos ? 0 : NativeLength(path.substr(0, slash));
    for (const JournalFiles::Root& root : roots_) {
      const std::size_t base = root.Path().native().size() + 1;
      const std::size_t folder_total = folder_length > 0 ? base + folder_length : base - 1;
      const bool file_too_long = base + length > kFileLimit;
      if (!file_too_long && folder_total <= kFolderLimit) continue;
      const std::size_t measured = file_too_long ? base + length : folder_total;
      const std::size_t limit = file_too_long ? kFileLimit : kFolderLimit;
      throw UpdateRefusedException(root.Resolve(path).string() + ": a path of " + std::to_string(measured) +
                                   " characters; this system takes at most " + std::to_string(limit) +
                                   "; install into a folder with a shorter path");
    }
  }

 private:
  std::vector<JournalFiles::Root> roots_;
};

}  // namespace

void CheckJournal(const fs::path& folder, const Journal& journal) {
  if (!journal.Steps()) return;
  const fs::path state = ClientLayout::StatePath(folder);
  // The folders exactly as the runner forms them (absolute and normal), so that the lengths are
  // those of the paths that the calls will see.
  const Measure measure({JournalFiles::Root(folder),
                         JournalFiles::Root(JournalFiles::InStateFolder(state, journal.Source(), "source")),
                         JournalFiles::Root(JournalFiles::InStateFolder(state, journal.Backup(), "backup"))});
  for (const JournalStep& step : *journal.Steps()) measure.Check(step.Path());
}

void CheckStaging(const fs::path& folder, const fs::path& staging, const FetchList& fetch) {
  const Measure measure({JournalFiles::Root(folder), JournalFiles::Root(staging)});
  for (const auto& [path, entry] : fetch) measure.Check(path);
}

}  // namespace zm::PathLimit
