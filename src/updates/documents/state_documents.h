// The documents the engine keeps about one client folder in its `.zm` state folder, as immutable
// values: `installed.json` (InstalledState), `journal.json` (Journal with JournalStep),
// `skip.json` (SkipList) and `login.json` (LoginFile with LoginValues).
//
// Same conventions as the release records: each record is built once through its all-members
// constructor (trailing members that may be absent can be left out) and compares by value,
// member by member. A text member that a document leaves out or gives as null reads as empty;
// members whose absence matters to their readers are std::optional. The JSON encoding lives in
// Format::Read / Format::Write; writing a document to disk goes through WriteFileAtomic.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "updates/common/timestamp.h"
#include "updates/documents/journal_op.h"
#include "updates/documents/release_documents.h"

namespace zm {

// Which release the folder holds, file by file (`installed.json`, a journal's `state`, and the
// copy kept with a backup).
class InstalledState {
 public:
  InstalledState() = default;
  InstalledState(int32_t schema, std::string version, int64_t serial, std::string platform,
                 Timestamp installed, std::optional<FileMap> files,
                 std::optional<std::string> previous = std::nullopt)
      : schema_(schema),
        version_(std::move(version)),
        serial_(serial),
        platform_(std::move(platform)),
        installed_(installed),
        files_(std::move(files)),
        previous_(std::move(previous)) {}

  int32_t Schema() const { return schema_; }
  const std::string& Version() const { return version_; }
  // The channel serial of the installed release; a channel with a lower one is refused.
  int64_t Serial() const { return serial_; }
  const std::string& Platform() const { return platform_; }
  // When the update or rollback that produced this state was built (UTC).
  const Timestamp& Installed() const { return installed_; }
  // Every file, seed file and link of the release; the order carries no meaning.
  const std::optional<FileMap>& Files() const { return files_; }
  // The version installed before this one; absent after a first install.
  const std::optional<std::string>& Previous() const { return previous_; }

  bool operator==(const InstalledState&) const = default;

 private:
  int32_t schema_ = 0;
  std::string version_;
  int64_t serial_ = 0;
  std::string platform_;
  Timestamp installed_;
  std::optional<FileMap> files_;
  std::optional<std::string> previous_;
};

// One step of a journal: "install", "backup" or "link" of one release path.
class JournalStep {
 public:
  JournalStep() = default;
  // A step that the engine writes.
  JournalStep(JournalOp op, std::string path, std::optional<std::string> link = std::nullopt)
      : op_(op), path_(std::move(path)) {
    if (link) rare_ = std::make_shared<Rare>(Rare{{}, std::move(link)});
  }
  // A step as a stored journal gives it: a text outside the table of ops is kept as read.
  JournalStep(std::string op, std::string path, std::optional<std::string> link = std::nullopt)
      : op_(JournalOpOf(op)), path_(std::move(path)) {
    if (op_ == JournalOp::Other || link) {
      auto rare = std::make_shared<Rare>();
      if (op_ == JournalOp::Other) rare->op = std::move(op);
      rare->link = std::move(link);
      rare_ = std::move(rare);
    }
  }

  JournalOp Op() const { return op_; }
  // The op's text as it is stored.
  const std::string& OpText() const {
    if (const std::string* known = JournalOpText(op_)) return *known;
    return rare_ ? rare_->op : kNoOp;
  }
  const std::string& Path() const { return path_; }
  // The symbolic link's target for a "link" step; absent for the others.
  const std::optional<std::string>& Link() const { return rare_ ? rare_->link : kNoLink; }

  bool operator==(const JournalStep& other) const {
    return op_ == other.op_ && OpText() == other.OpText() && path_ == other.path_ && Link() == other.Link();
  }

 private:
  // A journal holds a step for every file that an update changes: what few steps have beyond
  // their op and path (a link's target, an op that no engine writes) lives in one block shared
  // by the step's copies.
  struct Rare {
    std::string op;
    std::optional<std::string> link;
  };
  inline static const std::string kNoOp{};
  inline static const std::optional<std::string> kNoLink{};

  // A step read without an op is one of Other with the empty text.
  JournalOp op_ = JournalOp::Other;
  std::string path_;
  std::shared_ptr<const Rare> rare_;
};

// The change that is running in the folder, or was cut off (`journal.json`).
class Journal {
 public:
  Journal() = default;
  Journal(int32_t schema, std::string kind, std::optional<std::string> from, std::string to,
          std::string source, std::string backup, std::optional<std::vector<JournalStep>> steps,
          std::optional<InstalledState> state,
          std::optional<std::vector<std::string>> skip = std::nullopt)
      : schema_(schema),
        kind_(std::move(kind)),
        from_(std::move(from)),
        to_(std::move(to)),
        source_(std::move(source)),
        backup_(std::move(backup)),
        steps_(std::move(steps)),
        state_(std::move(state)),
        skip_(std::move(skip)) {}

  int32_t Schema() const { return schema_; }
  // "update", "rollback" or "repair".
  const std::string& Kind() const { return kind_; }
  // The version before the change; absent for the first install.
  const std::optional<std::string>& From() const { return from_; }
  const std::string& To() const { return to_; }
  // The folder that "install" steps take files from.
  const std::string& Source() const { return source_; }
  // The folder that receives every file a step takes out of the client folder.
  const std::string& Backup() const { return backup_; }
  const std::optional<std::vector<JournalStep>>& Steps() const { return steps_; }
  // What `installed.json` holds once every step has run.
  const std::optional<InstalledState>& State() const { return state_; }
  // The whole skip list once every step has run; only a rollback carries one.
  const std::optional<std::vector<std::string>>& Skip() const { return skip_; }

  bool operator==(const Journal&) const = default;

 private:
  int32_t schema_ = 0;
  std::string kind_;
  std::optional<std::string> from_;
  std::string to_;
  std::string source_;
  std::string backup_;
  std::optional<std::vector<JournalStep>> steps_;
  std::optional<InstalledState> state_;
  std::optional<std::vector<std::string>> skip_;
};

// Release versions this folder rolled back from, in the order they were added (`skip.json`,
// a bare JSON array of strings).
using SkipList = std::vector<std::string>;

// The login values of one client version.
class LoginValues {
 public:
  LoginValues() = default;
  LoginValues(std::string build, std::string assets_hash)
      : build_(std::move(build)), assets_hash_(std::move(assets_hash)) {}

  const std::string& Build() const { return build_; }
  const std::string& AssetsHash() const { return assets_hash_; }

  bool operator==(const LoginValues&) const = default;

 private:
  std::string build_;
  std::string assets_hash_;
};

// Client version -> login values, ordered by byte-wise comparison of the keys (std::string's
// ordering compares as unsigned char), so "10" sorts before "9".
using LoginMap = std::map<std::string, LoginValues>;

// The channel's login values as kept for the game client (`login.json`).
class LoginFile {
 public:
  LoginFile() = default;
  LoginFile(int32_t schema, int64_t serial, std::optional<LoginMap> login)
      : schema_(schema), serial_(serial), login_(std::move(login)) {}

  int32_t Schema() const { return schema_; }
  // The serial of the channel file these values came from.
  int64_t Serial() const { return serial_; }
  const std::optional<LoginMap>& Login() const { return login_; }

  bool operator==(const LoginFile&) const = default;

 private:
  int32_t schema_ = 0;
  int64_t serial_ = 0;
  std::optional<LoginMap> login_;
};

}  // namespace zm
