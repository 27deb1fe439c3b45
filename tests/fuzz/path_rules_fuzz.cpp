// PathRules over release paths and link targets taken from hostile documents: the input is cut
// at zero bytes into paths. The judging functions never raise; the refusing ones raise only
// InvalidDataError and agree with Problem; a path that passes resolves inside its root; CheckSet
// refuses a set exactly when a plain walk over whole case keys finds a fault in it, with the
// message of the first fault that walk finds.
#include <map>
#include <optional>

#include "fuzz_support.h"
#include "fuzz_target.h"
#include "updates/common/errors.h"
#include "updates/documents/path_rules.h"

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

  // CheckSet finds paths by hashes; its verdict and its message must be those of a plain walk
  // over whole keys: each path's own rules and its case twin before it, in list order, then,
  // path by path, the first of its folders that is another path.
  std::optional<std::string> expected;
  std::map<std::u32string, std::size_t> first;
  for (std::size_t i = 0; i < paths.size() && !expected; ++i) {
    if (const auto problem = zm::PathRules::Problem(paths[i])) {
      expected = "refused path \"" + paths[i] + "\": " + *problem;
    } else if (const auto [at, added] = first.emplace(zm::PathRules::CaseKey(paths[i]), i); !added) {
      expected = "refused paths \"" + paths[at->second] + "\" and \"" + paths[i] + "\": they differ only by case";
    }
  }
  for (std::size_t i = 0; i < paths.size() && !expected; ++i) {
    const std::string& path = paths[i];
    for (std::size_t slash = path.find('/'); slash != std::string::npos && !expected; slash = path.find('/', slash + 1)) {
      const auto file = first.find(zm::PathRules::CaseKey(path.substr(0, slash)));
      if (file != first.end()) expected = "refused path \"" + path + "\": \"" + paths[file->second] + "\" is a file";
    }
  }
  std::optional<std::string> refusal;
  try {
    zm::PathRules::CheckSet(paths);
  } catch (const zm::InvalidDataError& error) {
    refusal = error.what();
  }
  ZM_FUZZ_CHECK(refusal == expected);
  ZM_FUZZ_CHECK(refusal || all_pass);
}
