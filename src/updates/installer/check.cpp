// Installer: reading the signed channel (with the one-time choice between a saved and the
// default address), the check that turns it into an UpdatePlan, pinned reads and release notes.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "updates/codecs/zstd.h"
#include "updates/common/errors.h"
#include "updates/common/parallel_for.h"
#include "updates/common/text_units.h"
#include "updates/common/threads.h"
#include "updates/disk/files.h"
#include "updates/documents/server_layout.h"
#include "updates/installer/check.h"
#include "updates/installer/client_layout.h"
#include "updates/installer/engine.h"
#include "updates/installer/installer.h"
#include "updates/journal/paths.h"
#include "updates/journal/replaced_parents.h"
#include "updates/json/format.h"
#include "updates/network/fallback_source.h"
#include "updates/platform/files.h"
#include "updates/platform/system_errors.h"
#include "updates/security/hashing.h"
#include "updates/security/validate.h"

namespace zm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kChannelName = "stable";
constexpr int64_t kMaxChannelBytes = 1 << 20;
constexpr int64_t kMaxSignatureBytes = 4096;
constexpr int64_t kMaxDeltaBytes = int64_t{64} << 20;
constexpr int64_t kMaxManifestBytes = int64_t{256} << 20;
// Planning stats one file per entry; a stop request is looked at this often.
constexpr std::size_t kEntriesPerStopCheck = 1024;
// Planning runs in slices of this many entries on at most this many threads.
constexpr std::size_t kEntriesPerSlice = 4 * kEntriesPerStopCheck;
constexpr int32_t kPlanningThreads = 4;

// A stop source that stops when the caller's token does or when the limit has passed, whichever
// comes first. The timer thread ends as soon as the object is destroyed.
class Deadline {
 public:
  Deadline(std::stop_token caller, std::chrono::milliseconds limit)
      : forward_(caller, Stop{source_}),
        timer_(Threads::Start<std::jthread>("the time limit of the saved address", [this, limit](std::stop_token own) {
          std::mutex mutex;
          std::condition_variable_any wake;
          std::unique_lock lock(mutex);
          wake.wait_for(lock, own, limit, [] { return false; });
          if (!own.stop_requested()) source_.request_stop();
        })) {}

  std::stop_token Token() const { return source_.get_token(); }

 private:
  struct Stop {
    std::stop_source source;
    void operator()() const { source.request_stop(); }
  };

  std::stop_source source_;
  std::stop_callback<Stop> forward_;
  std::jthread timer_;
};

// The fallback's reason when the saved address did not answer in time. Shown in whole seconds; a
// limit below a second (only tests use one) shows as 1 s.
std::string NoAnswerWithin(std::chrono::milliseconds limit) {
  return "no answer within " + std::to_string(std::chrono::ceil<std::chrono::seconds>(limit).count()) + " s";
}

// What the download of entry is expected to transfer: the patch from the installed file's
// content when the release has one, else the whole object.
int64_t ExpectedBytes(const FileEntry& entry, const FileEntry* old) {
  const int64_t* patch = old != nullptr && entry.Patches() ? entry.Patches()->Find(old->Sha256().Hex()) : nullptr;
  return patch != nullptr ? *patch : entry.Z();
}

// The bytes of a well-formed UTF-8 sequence that starts with lead and has been seen up to
// position `index` (1-based continuation index) may continue with these values only.
bool ContinuationFits(uint8_t lead, std::size_t index, uint8_t byte) {
  if (index == 1) {
    switch (lead) {
      case 0xE0: return byte >= 0xA0 && byte <= 0xBF;
      case 0xED: return byte >= 0x80 && byte <= 0x9F;
      case 0xF0: return byte >= 0x90 && byte <= 0xBF;
      case 0xF4: return byte >= 0x80 && byte <= 0x8F;
      default: break;
    }
  }
  return byte >= 0x80 && byte <= 0xBF;
}

std::size_t ContinuationCount(uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 1;
  if (lead >= 0xE0 && lead <= 0xEF) return 2;
  if (lead >= 0xF0 && lead <= 0xF4) return 3;
  return 0;
}

// UTF-8 text with every malformed sequence replaced by U+FFFD, one replacement per maximal
// subpart of a sequence (a cut three-byte sequence becomes one U+FFFD, not two). A byte-order
// mark stays.
std::string DecodeUtf8(ByteView bytes) {
  const std::string_view text = AsText(bytes);
  std::string out;
  out.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) {
    const std::size_t start = offset;
    if (NextCodePoint(text, offset)) {
      out.append(text.substr(start, offset - start));
      continue;
    }
    const auto lead = static_cast<uint8_t>(text[start]);
    const std::size_t needed = ContinuationCount(lead);
    std::size_t length = 1;
    while (length <= needed && start + length < text.size() &&
           ContinuationFits(lead, length, static_cast<uint8_t>(text[start + length])))
      ++length;
    out += "\xEF\xBF\xBD";
    offset = start + std::min(length, needed == 0 ? std::size_t{1} : needed);
  }
  return out;
}

// ---- The steps of a check, in the order CheckAsync takes them ----

// The folder exists, and is no git checkout, before anything is read into it.
void PrepareFolder(const fs::path& folder) {
  Installer::RefuseGitCheckout(folder);
  Files::CreateFolders(folder, Files::Links::Followed);
}

// An installed client of another platform, or a channel older than the one installed (a stale
// mirror, or a replayed file), is never updated from this channel.
void RefuseInstalled(const Engine& engine, const fs::path& folder, const ChannelFile& channel,
                     const InstalledState& installed) {
  if (installed.Platform() != engine.Platform()) {
    throw UpdateRefusedException(folder.string() + " holds a " + installed.Platform() + " client, not " +
                                 engine.Platform());
  }
  if (channel.Serial() < installed.Serial()) {
    throw UpdateRefusedException("the channel's serial " + std::to_string(channel.Serial()) +
                                 " is lower than the installed " + std::to_string(installed.Serial()) +
                                 ": an old channel file");
  }
}

// The plan with nothing to fetch when the channel's release is the installed one or one the
// player skips; login.json follows the channel either way.
std::optional<UpdatePlan> NothingToFetch(Engine& engine, const fs::path& folder, const ChannelFile& channel,
                                         std::optional<InstalledState>& installed) {
  if (installed && channel.Version() == installed->Version()) {
    Check::UpdateLogin(engine, folder, channel);
    return Check::Done(channel, std::move(installed), true);
  }
  for (const std::string& skipped : ClientLayout::ReadSkipped(folder)) {
    if (skipped == channel.Version()) {
      Check::UpdateLogin(engine, folder, channel);
      return Check::Done(channel, std::move(installed), false);
    }
  }
  return std::nullopt;
}

// The manifest of the engine's platform. Looked for before login.json follows the channel: a
// release without a build of this platform changes nothing in the folder.
const FileRef& ManifestOf(const Engine& engine, const ChannelFile& channel) {
  const FileRef* manifest_ref = channel.Manifests()->Find(engine.Platform());
  if (manifest_ref == nullptr)
    throw UpdateRefusedException("release " + channel.Version() + " has no " + engine.Platform() + " build");
  return *manifest_ref;
}

// The release's delta from the installed version, when the channel has one.
const FileRef* DeltaOf(const Engine& engine, const ChannelFile& channel,
                       const std::optional<InstalledState>& installed) {
  if (!installed || !channel.Deltas()) return nullptr;
  const FileRefMap* froms = channel.Deltas()->Find(engine.Platform());
  return froms != nullptr ? froms->Find(installed->Version()) : nullptr;
}

// The text of a pinned, compressed document. The compressed bytes are gone before the text is
// read, so that only one of the two is held beside the records being built.
Bytes ReadCompressedAsync(Engine& engine, const FileRef& ref, int64_t max, std::stop_token token) {
  return Zstd::Decompress(Check::ReadPinnedAsync(engine, ref, token), max);
}

// The release's file list, and the packs that a first install may fetch instead of the files.
struct ReleaseFiles {
  FileMap files;
  std::vector<PackRef> packs;
};

// The installed files changed by the delta.
ReleaseFiles ReadDeltaAsync(Engine& engine, const FileRef& delta_ref, const ChannelFile& channel,
                            const InstalledState& installed, const FileMap& installed_files, std::stop_token token) {
  const DeltaManifest delta =
      Format::Read<DeltaManifest>(ReadCompressedAsync(engine, delta_ref, kMaxDeltaBytes, token), Validate::Entry);
  Validate::Delta(delta, engine.Platform(), channel.Version(), installed.Version());
  // Built anew rather than removed from in place: a removal from the ordered map costs the
  // whole map, and a delta may remove thousands of paths.
  const std::unordered_set<std::string> removed(delta.Removed()->begin(), delta.Removed()->end());
  ReleaseFiles release;
  release.files.reserve(installed_files.size() + delta.Changed()->size());
  for (const auto& [path, entry] : installed_files)
    if (!removed.contains(path)) release.files.Set(path, entry);
  for (const auto& [path, entry] : *delta.Changed()) release.files.Set(path, entry);
  Validate::Files(release.files);
  engine.Log("delta from " + installed.Version() + ": " + std::to_string(delta.Changed()->size()) + " changed, " +
             std::to_string(delta.Removed()->size()) + " removed");
  return release;
}

ReleaseFiles ReadManifestAsync(Engine& engine, const FileRef& manifest_ref, const ChannelFile& channel,
                               std::stop_token token) {
  Manifest manifest =
      Format::Read<Manifest>(ReadCompressedAsync(engine, manifest_ref, kMaxManifestBytes, token), Validate::Entry);
  Validate::Manifest(manifest, engine.Platform(), channel.Version());
  ReleaseFiles release;
  release.packs = *manifest.Packs();
  release.files = *std::move(manifest).TakeFiles();
  engine.Log("manifest " + channel.Version() + ": " + std::to_string(release.files.size()) + " files");
  return release;
}

// What the plan fetches: positions in the release's file list, in the order they are fetched.
struct Fetch {
  std::vector<uint32_t> positions;
  std::vector<bool> fetched;  // by position
  int64_t bytes = 0;
  int32_t seeds_kept = 0;
};

// Every file that the folder does not hold as the release has it. Planning stats one file per
// entry, most of the time of a large check: slices of the list are planned on a few threads,
// and their results are joined in list order, so the plan and the first failure are those of
// one pass in order.
Fetch FilesToFetch(const Engine& engine, const fs::path& folder, const FileMap& files, const FileMap& installed_files,
                   const std::string& release, std::stop_token token) {
  // Every path has passed the path rules with the file list, so it is relative and has no "."
  // or ".." segment: joined to the absolute folder it lies exactly where PathRules::Resolve
  // would put it. Joining by hand spares a normalisation per file, a large part of planning.
  std::string root = fs::absolute(folder).lexically_normal().string();
  if (!root.ends_with('/')) root += '/';

  struct Slice {
    std::vector<uint32_t> fetch;
    int32_t seeds_kept = 0;
    int64_t bytes = 0;
    std::exception_ptr failure;
  };
  std::vector<Slice> slices((files.size() + kEntriesPerSlice - 1) / kEntriesPerSlice);
  ParallelFor(slices.size(), std::min(engine.Parallelism(), kPlanningThreads), {}, [&](std::size_t s, std::stop_token) {
    Slice& slice = slices[s];
    std::string target = root;
    const std::size_t end = std::min(files.size(), (s + 1) * kEntriesPerSlice);
    try {
      for (std::size_t i = s * kEntriesPerSlice; i < end; ++i) {
        if ((i + 1) % kEntriesPerStopCheck == 0 && token.stop_requested()) throw CancelledError();
        const auto& [path, entry] = *(files.begin() + static_cast<std::ptrdiff_t>(i));
        if (entry.IsLink()) continue;
        target.resize(root.size());
        target += path;
        const std::optional<int64_t> length = Files::RegularFileLength(Sys::PathOf(target));
        const FileEntry* old = installed_files.Find(path);
        // A seed may be a link to the player's own copy elsewhere: that is a file there too, and
        // neither the link nor what it points to is replaced.
        if (entry.IsSeed() && (length || Files::FileExists(Sys::PathOf(target)))) {
          if (old == nullptr || old->Sha256() != entry.Sha256()) ++slice.seeds_kept;
          continue;
        }
        if (old != nullptr && old->Sha256() == entry.Sha256() && length == entry.Size()) continue;
        slice.bytes = Validate::AddSize(slice.bytes, ExpectedBytes(entry, old), release);
        slice.fetch.push_back(static_cast<uint32_t>(i));
      }
    } catch (...) {
      slice.failure = std::current_exception();
    }
  });
  Fetch fetch;
  fetch.fetched.assign(files.size(), false);
  for (const Slice& slice : slices) {
    if (slice.failure) std::rethrow_exception(slice.failure);
    fetch.seeds_kept += slice.seeds_kept;
    fetch.bytes = Validate::AddSize(fetch.bytes, slice.bytes, release);
    for (uint32_t at : slice.fetch) fetch.fetched[at] = true;
    fetch.positions.insert(fetch.positions.end(), slice.fetch.begin(), slice.fetch.end());
  }
  return fetch;
}

// The apply moves a link (or a file) that stands where a folder of a path it writes must go
// aside and makes a real folder there: a player's folder moved to another disk behind a link
// is one. What was found through the link is then gone, so it is fetched as missing.
void AddBelowReplacedParents(const fs::path& folder, const FileMap& files, const FileMap& installed_files,
                             const std::string& release, Fetch& fetch) {
  const JournalFiles::Root client(folder);
  std::vector<std::string_view> written;
  written.reserve(fetch.positions.size());
  for (uint32_t at : fetch.positions) written.push_back((files.begin() + at)->first);
  for (const auto& [path, entry] : files)
    if (entry.IsLink() && Files::LinkTarget(client.Resolve(path)) != entry.Link()) written.push_back(path);
  const std::set<std::string> parents = ReplacedParents::Of(client, written);
  uint32_t position = 0;
  for (const auto& [path, entry] : files) {
    const uint32_t at = position++;
    if (entry.IsLink() || fetch.fetched[at] || !ReplacedParents::Below(path, parents)) continue;
    const FileEntry* old = installed_files.Find(path);
    // Left out of the fetch, a seed was kept; it now comes with the release.
    if (entry.IsSeed() && (old == nullptr || old->Sha256() != entry.Sha256())) --fetch.seeds_kept;
    fetch.bytes = Validate::AddSize(fetch.bytes, ExpectedBytes(entry, old), release);
    fetch.positions.push_back(at);
  }
}

// A first install fetches the release's packs when it has some, and the files one by one
// otherwise; an update always fetches its files.
UpdatePlan PlanOf(ChannelFile channel, ReleaseFiles release_files, Fetch fetch, std::optional<InstalledState> installed,
                  const std::string& release) {
  UpdatePlan plan;
  plan.Channel = std::move(channel);
  plan.SeedsKept = fetch.seeds_kept;
  plan.Fetch = FetchList(release_files.files, std::move(fetch.positions));
  if (!installed && !release_files.packs.empty()) {
    for (const PackRef& pack : release_files.packs) plan.Bytes = Validate::AddSize(plan.Bytes, pack.Size(), release);
    plan.Packs = std::move(release_files.packs);
  } else {
    plan.Bytes = fetch.bytes;
  }
  plan.Files = std::move(release_files.files);
  plan.Installed = std::move(installed);
  return plan;
}

}  // namespace

Bytes Check::ReadPinnedAsync(Engine& engine, const FileRef& ref, std::stop_token token) {
  Bytes bytes = engine.Source().ReadAsync(ref.Path(), ref.Size(), token);
  engine.CountDownloaded(static_cast<int64_t>(bytes.size()));
  if (static_cast<int64_t>(bytes.size()) != ref.Size() || Sha256::Hex(bytes) != ref.Sha256())
    throw InvalidDataError(ref.Path() + " does not match the signed release");
  return bytes;
}

ChannelFile Check::ReadChannelFromAsync(Engine& engine, IReleaseSource& source, std::stop_token token) {
  const Bytes channel_bytes = source.ReadAsync(Format::ChannelPath(kChannelName), kMaxChannelBytes, token);
  const Bytes signature_bytes = source.ReadAsync(Format::SignaturePath(kChannelName), kMaxSignatureBytes, token);
  const SignatureFile signature = Format::Read<SignatureFile>(signature_bytes);
  if (!Signing::Verify(channel_bytes, signature, engine.Keys()))
    throw UpdateRefusedException(source.Describe() + ": the channel file is not signed by a Zelvo Marun release key");
  ChannelFile channel = Format::Read<ChannelFile>(channel_bytes);
  Validate::Channel(channel);
  return channel;
}

UpdatePlan Check::Done(const ChannelFile& channel, std::optional<InstalledState> installed, bool up_to_date) {
  UpdatePlan plan;
  plan.Channel = channel;
  // Shares the installed entries rather than copying them (see OrderedMap).
  if (installed && installed->Files()) plan.Files = *installed->Files();
  plan.Installed = std::move(installed);
  plan.UpToDate = up_to_date;
  plan.Skipped = !up_to_date;
  return plan;
}

ChannelFile Installer::ReadChannelAsync(std::stop_token token) {
  Engine& engine = *engine_;
  auto* fallback = dynamic_cast<FallbackSource*>(engine.SourcePtr().get());
  if (fallback == nullptr || fallback->Settled()) return Check::ReadChannelFromAsync(engine, engine.Source(), token);

  IReleaseSource& primary = *fallback->Primary();
  std::string reason;
  try {
    ChannelFile channel;
    {
      Deadline deadline(token, engine.SavedAddressLimit());
      channel = Check::ReadChannelFromAsync(engine, primary, deadline.Token());
    }
    fallback->SetCurrent(fallback->Primary());
    fallback->SetSettled(true);
    return channel;
  } catch (const CancelledError&) {
    if (token.stop_requested()) throw;
    // Shown in whole seconds; a limit below a second (only tests use one) shows as 1 s.
    reason = "no answer within " +
             std::to_string(std::chrono::ceil<std::chrono::seconds>(engine.SavedAddressLimit()).count()) + " s";
  } catch (const IoError& error) {
    if (token.stop_requested()) throw;
    reason = error.what();
  } catch (const HttpRequestError& error) {
    if (token.stop_requested()) throw;
    reason = error.what();
  } catch (const InvalidDataError& error) {
    if (token.stop_requested()) throw;
    reason = error.what();
  } catch (const UpdateRefusedException& error) {
    if (token.stop_requested()) throw;
    reason = error.what();
  }

  IReleaseSource& default_source = *fallback->Fallback();
  engine.Log(primary.Describe() + " failed (" + reason + "); trying " + default_source.Describe() + " for this run");
  ChannelFile channel = Check::ReadChannelFromAsync(engine, default_source, token);
  fallback->SetCurrent(fallback->Fallback());
  fallback->SetSettled(true);
  engine.Log("using " + default_source.Describe() + " for this run; the saved address is kept for the next start");
  return channel;
}

std::optional<std::string> Installer::ReadNotesAsync(const ChannelFile& channel, std::stop_token token) {
  if (!channel.Notes()) return std::nullopt;
  try {
    return DecodeUtf8(Check::ReadPinnedAsync(*engine_, *channel.Notes(), token));
  } catch (const IoError&) {
    return std::nullopt;
  } catch (const InvalidDataError&) {
    return std::nullopt;
  } catch (const HttpRequestError&) {
    return std::nullopt;
  } catch (const AccessDeniedError&) {
    return std::nullopt;
  }
}

UpdatePlan Installer::CheckAsync(const fs::path& folder, std::stop_token token) {
  Engine& engine = *engine_;
  PrepareFolder(folder);

  ChannelFile channel = ReadChannelAsync(token);
  std::optional<InstalledState> installed = ReadInstalled(folder);
  if (installed) RefuseInstalled(engine, folder, channel, *installed);
  if (std::optional<UpdatePlan> done = NothingToFetch(engine, folder, channel, installed)) return *std::move(done);

  const FileRef& manifest_ref = ManifestOf(engine, channel);
  Check::UpdateLogin(engine, folder, channel);

  static const FileMap kNoFiles;
  const FileMap& installed_files = installed && installed->Files() ? *installed->Files() : kNoFiles;
  const FileRef* delta_ref = DeltaOf(engine, channel, installed);
  ReleaseFiles release_files = delta_ref != nullptr
                                   ? ReadDeltaAsync(engine, *delta_ref, channel, *installed, installed_files, token)
                                   : ReadManifestAsync(engine, manifest_ref, channel, token);

  // A release that the drive cannot hold is refused before anything is downloaded.
  engine.RefuseLinks(folder, release_files.files, channel.Version());
  const std::string release = "release " + channel.Version();
  Fetch fetch = FilesToFetch(engine, folder, release_files.files, installed_files, release, token);
  AddBelowReplacedParents(folder, release_files.files, installed_files, release, fetch);
  return PlanOf(std::move(channel), std::move(release_files), std::move(fetch), std::move(installed), release);
}

}  // namespace zm
