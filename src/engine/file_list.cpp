/*
 * Takes an update from the text of its file list to a full set of staged files, a bit on each
 * tick. ParseFileList fills the table with unchecked entries, and CheckAndDownload then moves each
 * one on by its state: up to date, or needing download, downloading and staged. The table is the
 * shared state, and its totals are worked out afresh on each tick from the entry states. Slots
 * refer to entries by index plus one, so that 0 can mean an empty slot.
 */
#include "engine/file_list.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include "codec/md5_digest.h"
#include "engine/unpack_download.h"
#include "engine/update_run.h"
#include "lib/file_helpers.h"
#include "lib/log.h"
#include "lib/platform_lib.h"
#include "lib/str_helpers.h"

namespace vellumtide {

namespace {

// A size mismatch reads no bytes, yet it must cost something, or a list of missing files would be
// checked in one tick however long it is.
constexpr std::int64_t kSizeMismatchCost = 5000;

// A staged copy the list does not name would be installed whatever its
// download does; the download writes it again only once it is the listed
// file.
void DropStaleStagedCopy(const std::string& compared,
                         const std::string& staged) {
  // The paths are equal only when the staged copy was the one compared, so a mismatch in the
  // game's own file removes nothing.
  if (compared == staged) RemoveStagedFile(staged);
}

std::string WithDelimiter(const std::string& listName, char delimiter) {
  std::string name = listName;
  for (char& c : name) {
    if (c == '\\') c = delimiter;
  }
  return name;
}

}  // namespace

void TFileTable::FreeSlots() {
  for (int slot = 0; slot < kSlotCount; ++slot) {
    slotRequest[slot].Reset();
    slotFile[slot] = 0;
  }
}

std::string LocalName(const std::string& listName) {
  return WithDelimiter(listName, PathDelim);
}

std::string UrlName(const std::string& listName) {
  return WithDelimiter(listName, '/');
}

std::string PackedFileURL(const std::string& baseURL,
                          const std::string& listName) {
  return baseURL + UrlName(listName) + kPackedFileSuffix;
}

void UpdateRun::ParseFileList(const std::string& text) {
  TFileTable& t = table_;
  t.fileCount = 0;
  t.checkedCount = 0;
  bool tooMany = false;
  bool refused = false;
  ForEachListEntry(text, [&](const std::string& name, const StringArr& fields) {
    // Tested before an entry is added, so a list of exactly kMaxListEntries passes and one more
    // entry fails it.
    if (t.fileCount == kMaxListEntries) {
      tooMany = true;
      return false;
    }
    const std::int32_t packedSize = StrToIntDef(fields[2], 0);
    const std::int32_t size = StrToIntDef(fields[3], 0);
    // The download's body is bounded by the packed size, so a list must
    // not name more than the file can pack to.
    if (packedSize > MaxPackedSize(size)) {
      ForceLogMessage(
          "ERROR: Packed size too large: " + std::to_string(packedSize) +
          " > " + std::to_string(MaxPackedSize(size)) + " for " + name);
      refused = true;
      return false;
    }
    TFileRec& rec = t.files[t.fileCount++];
    rec.hash = fields[1];
    rec.packedSize = packedSize;
    rec.size = size;
    rec.name = name;
    rec.state = TFileState::Unchecked;
    rec.patch = -1;
    // Chosen last, because the strategies look at the record, which may still hold values from an
    // earlier list until the lines above replace them.
    rec.fetch = fetches_.Choose(rec, *this);
    LogMessage("File entry: " + rec.name + "; hash=" + fields[1] +
               "; packed=" + fields[2] + " size=" + fields[3]);
    return true;
  });
  if (tooMany) {
    ForceLogMessage("File list has more than 5000 entries");
    state_.updateError = true;
  } else if (refused || t.fileCount < kMinListEntries) {
    state_.updateError = true;
  }
}

// Needs the table filled from the current list, since whatever the table does not name is removed.
void UpdateRun::PruneStagingFolder() {
  namespace fs = std::filesystem;
  const std::string& stagingDir = state_.stagingDir;
  std::error_code ec;
  const fs::path root(stagingDir);
  // symlink_status does not follow links, so a staging folder that is itself a link is left alone.
  if (stagingDir.empty() || !fs::is_directory(fs::symlink_status(root, ec))) {
    return;
  }
  std::set<std::string> listed;
  for (std::int32_t i = 0; i < table_.fileCount; ++i) {
    // "a/./b" and "a//b" name the file the walk sees as "a/b".
    listed.insert(
        fs::path(LocalName(table_.files[i].name)).lexically_normal().string());
  }
  // Collected first and removed after the walk, as removing files under a running directory
  // iterator leaves open what it visits next.
  std::vector<fs::path> stale;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A link to a directory is handled like a file: if unlisted, the link is removed and its
    // target stays.
    if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
    if (listed.count(it->path().lexically_relative(root).string()) == 0) {
      stale.push_back(it->path());
    }
  }
  for (const fs::path& path : stale) {
    LogMessage("Removed from the staging folder: " + path.string());
    fs::remove(path, ec);
  }
}

std::string UpdateRun::LocalDigest(const std::string& path,
                                   const std::string& shown,
                                   std::int64_t length) {
  try {
    const auto count = static_cast<std::int32_t>(length);
    auto data =
        std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(count));
    env_.ReadFilePart(path, data.get(), 0, count);
    // The list carries shortened hashes, so the digest is cut to the same length before it is
    // compared.
    return MD5Hex(data.get(), count).substr(0, kListHashLength);
  } catch (const std::exception& e) {
    ForceLogMessage("File read error: " + shown + " - " + e.what());
    return "";
  }
}

// The comparison comes first because Checked works on its result, and the strategy is chosen last
// because Checked may change which one takes the entry. The cost is read at the end, as Checked
// may raise it.
std::int64_t UpdateRun::CheckLocalCopy(TFileRec& rec) {
  LocalCopy copy = CompareLocalCopy(rec);
  fetches_.Checked(rec, copy, *this);
  rec.fetch = fetches_.Choose(rec, *this);
  return copy.cost;
}

LocalCopy UpdateRun::CompareLocalCopy(TFileRec& rec) {
  // Log lines name a game file by its path below the game folder.
  const std::string local = LocalName(rec.name);
  const std::string game = env_.GamePath(rec.name);
  const std::string staged = state_.stagingDir + PathDelim + local;
  std::error_code ec;
  // A copy staged by an earlier, interrupted run is what would be installed.
  // A new installer lands beside the running one as ".NEW" and nothing
  // renames it; comparing the old file would fetch it again on every run.
  LocalCopy copy;
  copy.path = game;
  copy.shown = local;
  // A staged copy goes before a new installer, and that before the game's own file.
  if (std::filesystem::is_regular_file(staged, ec)) {
    copy.path = copy.shown = staged;
  } else if (NamesInstaller(local) &&
             std::filesystem::is_regular_file(game + kNewInstallerSuffix, ec)) {
    copy.path = game + kNewInstallerSuffix;
    copy.shown = local + kNewInstallerSuffix;
  }
  copy.game = copy.path == game;

  // Staged copies are not the game's files the cache speaks for.
  const bool throughCache = cachedCheck_ && copy.game;
  CachedHash cached;
  if (throughCache) cached = cachedCheck_->Hash(rec.name, copy.path, rec.size);
  copy.length = throughCache ? cached.length : env_.GetFileLength(copy.path);
  // The test for a negative length stands apart so that a missing file, at -1, can never match a
  // listed size.
  if (copy.length < 0 || copy.length != rec.size) {
    rec.state = TFileState::NeedsDownload;
    LogMessage(rec.name + " size mismatch");
    DropStaleStagedCopy(copy.path, staged);
    copy.cost = kSizeMismatchCost;
    return copy;
  }

  copy.hashed = true;
  copy.digest = throughCache ? cached.digest
                             : LocalDigest(copy.path, copy.shown, copy.length);
  if (copy.digest == rec.hash) {
    rec.state = TFileState::UpToDate;
  } else {
    rec.state = TFileState::NeedsDownload;
    LogMessage(copy.shown + " hash mismatch: " + copy.digest + " <> " +
               rec.hash);
    DropStaleStagedCopy(copy.path, staged);
  }
  // A trusted file costs a flat amount, and a hashed one its length but no less than that, so even
  // empty files use up budget.
  copy.cost = throughCache
                  ? (cached.trusted ? kTrustedCheckCost
                                    : std::max(copy.length, kTrustedCheckCost))
                  : copy.length;
  return copy;
}

// Adds to totals that the caller has set to zero.
void UpdateRun::CountEntries() {
  TFileTable& t = table_;
  std::int32_t unchecked = 0;
  for (std::int32_t i = 0; i < t.fileCount; ++i) {
    const TFileRec& rec = t.files[i];
    switch (rec.state) {
      case TFileState::Unchecked:
        ++unchecked;
        break;
      case TFileState::Staged:
        t.downloadedSize += DownloadBytes(rec);
        ++t.downloadedCount;
        // A staged entry counts on both sides. With 300 bytes staged and 700 still needed,
        // downloadSize is 1000 and downloadedSize 300.
        [[fallthrough]];
      case TFileState::NeedsDownload:
      case TFileState::Downloading:
        t.downloadSize += DownloadBytes(rec);
        ++t.downloadCount;
        break;
      case TFileState::UpToDate:
        break;
    }
  }
  t.checkedCount = t.fileCount - unchecked;
}

FetchStrategy& UpdateRun::Fetch(const TFileRec& rec) const {
  // A strategy that no longer takes the entry (its patch gone with a new
  // patch list) hands it on, as a fall-back would.
  const int index = fetches_.at(rec.fetch).Takes(rec, *this)
                        ? rec.fetch
                        : fetches_.Choose(rec, *this, rec.fetch);
  return fetches_.at(index);
}

std::int64_t UpdateRun::DownloadBytes(const TFileRec& rec) const {
  return Fetch(rec).ExpectedBytes(rec, *this);
}

void UpdateRun::StartDownload(int slot, std::int32_t index) {
  TFileRec& rec = table_.files[index - 1];
  rec.state = TFileState::Downloading;
  unpackBlock_.Prepare(rec.size);
  const FetchStrategy& how = Fetch(rec);
  const std::string url = how.Url(rec, *this);
  how.Started(rec, *this);
  // The limits follow the bytes this strategy expects, which for a patch need not be the packed
  // size.
  table_.slotRequest[slot] =
      StartGet(env_.Requests(), url,
               settings_.limits.PackedFileFor(
                   static_cast<std::int32_t>(how.ExpectedBytes(rec, *this))));
  table_.slotFile[slot] = index;
}

void UpdateRun::StartDownloads() {
  const auto freeSlot = [this] {
    for (int slot = 0; slot < kSlotCount; ++slot) {
      if (!table_.slotRequest[slot].pending()) return slot;
    }
    return -1;
  };
  int slot = freeSlot();
  for (std::int32_t i = 0; i < table_.fileCount && slot >= 0; ++i) {
    const TFileRec& rec = table_.files[i];
    if (rec.state != TFileState::NeedsDownload ||
        Fetch(rec).RunsOwnTransfers()) {
      continue;
    }
    StartDownload(slot, i + 1);
    slot = freeSlot();
  }
}

// Also true for an empty table, which is why ParseFileList reports a list that is too short as an
// error.
bool UpdateRun::AllDone() const {
  for (std::int32_t i = 0; i < table_.fileCount; ++i) {
    const TFileState state = table_.files[i].state;
    if (state != TFileState::UpToDate && state != TFileState::Staged) {
      return false;
    }
  }
  return true;
}

void UpdateRun::CheckAndDownload() {
  TFileTable& t = table_;
  t.downloadSize = 0;
  t.downloadedSize = 0;
  t.downloadCount = 0;
  t.downloadedCount = 0;
  std::int64_t budget = 0;
  // Created on the first tick, before this run stages anything; later, the run's own staged files
  // would look like an unfinished install and force a full check.
  if (settings_.checkCache && !cachedCheck_) {
    cachedCheck_.emplace(settings_.verify, state_.stagingDir, env_.GameFolder(),
                         env_.NowSeconds());
  }
  // The budget is tested before each file, so a file larger than the whole budget is still
  // checked, and the tick ends after it.
  for (std::int32_t i = 0; i < t.fileCount && budget <= kCheckBudget; ++i) {
    if (t.files[i].state == TFileState::Unchecked) {
      budget += CheckLocalCopy(t.files[i]);
    }
  }
  CountEntries();
  if (cachedCheck_ && t.checkedCount == t.fileCount)
    cachedCheck_->Finish(env_.NowSeconds());
  // Runs after the totals are reset and counted, because it adds the bytes of running transfers to
  // downloadedSize.
  fetches_.Tick(t, *this);
  TFinishedDownload finished[kSlotCount];
  for (int slot = 0; slot < kSlotCount; ++slot) {
    CollectDownload(slot, finished[slot]);
  }
  // Refill the slots before the slow part, so that the next downloads run
  // while this tick inflates and writes.
  StartDownloads();
  for (TFinishedDownload& download : finished) {
    if (download.index != 0) UnpackCollected(download);
  }
  // Tested after unpacking, so that files staged in this tick can already end the stage.
  if (AllDone()) {
    ReleaseUnpackBlock();
    state_.updateState = TUpdateStage::kAllDownloaded;
    fetches_.Finish();
    ForceLogMessage("All downloaded!");
  }
}

}  // namespace vellumtide
