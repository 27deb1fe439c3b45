// PathRules over release paths and link targets taken from hostile documents: the input is cut
// at zero bytes into paths. The judging functions never raise; the refusing ones raise only
// InvalidDataError and agree with Problem; a path that passes resolves inside its root; a set
// that passes holds no two paths that one case-insensitive folder cannot keep apart.
#include <set>

#include "fuzz_support.h"
#include "fuzz_target.h"
#include "updates/errors.h"
#include "updates/path_rules.h"

namespace fs = std::filesystem;

ZM_FUZZ_TARGET(path_rules) {
  const std::vector<std::string> paths =
      zm::fuzz::SplitAtZero(std::string_view(reinterpret_cast<const char*>(data), size));
  const fs::path root = "/zm-fuzz/root";

  bool all_pass = true;
  for (const std::string& path : paths) {
    const std::optional<std::string> problem = zm::PathRules::Problem(path);
    all_pass = all_pass && !problem;
    bool refused = false;
    try {
      zm::PathRules::Check(path);
    } catch (const zm::InvalidDataError& error) {
      refused = true;
      ZM_FUZZ_CHECK(problem && error.what() == "refused path \"" + path + "\": " + *problem);
    }
    ZM_FUZZ_CHECK(refused == problem.has_value());
    try {
      const fs::path resolved = zm::PathRules::Resolve(root, path);
      ZM_FUZZ_CHECK(!problem);
      ZM_FUZZ_CHECK(resolved != root && zm::fuzz::Within(resolved, root));
    } catch (const zm::InvalidDataError&) {
      ZM_FUZZ_CHECK(problem.has_value());
    }
    (void)zm::PathRules::CaseKey(path);
  }
  for (std::size_t i = 0; i + 1 < paths.size(); i += 2) (void)zm::PathRules::LinkProblem(paths[i], paths[i + 1]);

  try {
    zm::PathRules::CheckSet(paths);
    ZM_FUZZ_CHECK(all_pass);
    std::set<std::u32string> keys;
    for (const std::string& path : paths) ZM_FUZZ_CHECK(keys.insert(zm::PathRules::CaseKey(path)).second);
    for (const std::string& path : paths)
      for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
        ZM_FUZZ_CHECK(!keys.contains(zm::PathRules::CaseKey(path.substr(0, slash))));
  } catch (const zm::InvalidDataError&) {
  }
}
