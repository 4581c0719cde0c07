/*
 * Reads the update's file list, compares the copies on disk with it and fetches those that differ,
 * keeping all progress in global tables. ParseFileList fills files and fileCount;
 * PruneStagingFolder then needs those names to tell what may stay. CheckAndDownload does a limited
 * share of the work per call and is meant to be called again: it compares unchecked entries,
 * collects finished downloads, starts new ones and unpacks what arrived. Once each entry is
 * UpToDate or Staged, it moves updateState to kStageAllDownloaded.
 */
#include "app/file_list.h"

#include <filesystem>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include "app/install_mode.h"
#include "app/request_limits.h"
#include "app/unpack_download.h"
#include "app/update_state.h"
#include "codec/md5_digest.h"
#include "lib/file_helpers.h"
#include "lib/log.h"
#include "lib/platform_lib.h"
#include "lib/str_helpers.h"
#include "net/http_requests.h"

namespace vellumtide {

// Only the first fileCount records belong to the current list; ParseFileList does not clear those
// after them.
TFileRec files[kMaxListEntries];
std::int32_t fileCount = 0;
std::int32_t checkedCount = 0;
// These totals count packed bytes, not unpacked sizes, and CheckAndDownload rebuilds them on each
// call.
std::int64_t downloadSize = 0;
std::int64_t downloadedSize = 0;
std::int32_t downloadCount = 0;
std::int32_t downloadedCount = 0;
// 0 marks a free slot; FreeSlot relies on it.
std::int32_t slotRequest[kSlotCount] = {0, 0};
// One-based index into files, so that 0 can mean no file.
std::int32_t slotFile[kSlotCount] = {0, 0};
std::string slotName[kSlotCount];

void ResetFileList() {
  for (TFileRec& rec : files) rec = TFileRec();
  fileCount = 0;
  checkedCount = 0;
  downloadSize = 0;
  downloadedSize = 0;
  downloadCount = 0;
  downloadedCount = 0;
  for (int slot = 0; slot < kSlotCount; ++slot) {
    slotRequest[slot] = 0;
    slotFile[slot] = 0;
    slotName[slot].clear();
  }
  ReleaseUnpackBlock();
}

namespace {

// A size mismatch reads no file data, yet is charged as 5000 bytes, so that a long row of missing
// files also uses up a tick's budget.
constexpr std::int64_t kSizeMismatchCost = 5000;

// "8*hud.png" after "data\ui\menu.png" is "data\ui\hud.png".
std::string ExpandName(const std::string& field, const std::string& previous) {
  const std::size_t star = field.find('*');
  if (star == std::string::npos) return field;
  const std::int32_t count = StrToIntDef(field.substr(0, star), 0);
  std::string name;
  if (count > 0) name = previous.substr(0, static_cast<std::size_t>(count));
  return name + field.substr(star + 1);
}

// A staged copy the list does not name would be installed whatever its
// download does; the download writes it again only once it is the listed
// file.
void DropStaleStagedCopy(const std::string& compared,
                         const std::string& staged) {
  // The paths are equal only when the staged copy was the one compared; otherwise there is nothing
  // staged to drop.
  if (compared == staged) RemoveStagedFile(staged);
}

// Compares one entry's local copy with the list; gives the bytes it counts
// against the tick's budget.
std::int64_t CompareLocalCopy(TFileRec& rec) {
  const std::string local = LocalName(rec.name);
  const std::string staged = stagingDir + PathDelim + local;
  std::error_code ec;
  // A copy staged by an earlier, interrupted run is what would be installed.
  // A new installer lands beside the running one as ".NEW" and nothing
  // renames it; comparing the old file would fetch it again on every run.
  std::string path = local;
  if (std::filesystem::is_regular_file(staged, ec)) {
    path = staged;
  } else if (NamesInstaller(local) &&
             std::filesystem::is_regular_file(local + ".NEW", ec)) {
    path = local + ".NEW";
  }

  const std::int64_t length = GetFileLength(path);
  // The listed size is taken from the list unchecked and may be negative, so equality alone could
  // let a negative length through to the allocation below.
  if (length < 0 || length != rec.size) {
    rec.state = NeedsDownload;
    LogMessage(rec.name + " size mismatch");
    DropStaleStagedCopy(path, staged);
    return kSizeMismatchCost;
  }

  std::string digest;
  try {
    const auto count = static_cast<std::int32_t>(length);
    auto data =
        std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(count));
    ReadFilePart(path, data.get(), 0, count);
    // The list carries only the start of the digest, so the computed one is cut to the same
    // length. The comparison below is exact, letter case included.
    digest = MD5Hex(data.get(), count).substr(0, kListHashLength);
  } catch (const std::exception& e) {
    ForceLogMessage("File read error: " + path + " - " + e.what());
    digest.clear();
  }
  if (digest == rec.hash) {
    rec.state = UpToDate;
  } else {
    rec.state = NeedsDownload;
    LogMessage(path + " hash mismatch: " + digest + " <> " + rec.hash);
    DropStaleStagedCopy(path, staged);
  }
  return length;
}

// Adds to the totals, so the caller must zero them first. A staged entry counts on both sides: one
// staged at 100 packed bytes and one waiting at 50 give 100 of 150 bytes and 1 of 2 files.
void CountEntries() {
  std::int32_t unchecked = 0;
  for (std::int32_t i = 0; i < fileCount; ++i) {
    const TFileRec& rec = files[i];
    switch (rec.state) {
      case Unchecked:
        ++unchecked;
        break;
      case Staged:
        downloadedSize += rec.packedSize;
        ++downloadedCount;
        [[fallthrough]];
      case NeedsDownload:
      case Downloading:
        downloadSize += rec.packedSize;
        ++downloadCount;
        break;
      default:
        break;
    }
  }
  checkedCount = fileCount - unchecked;
}

int FreeSlot() {
  for (int slot = 0; slot < kSlotCount; ++slot) {
    if (slotRequest[slot] == 0) return slot;
  }
  return -1;
}

// Goes through the list once in order and stops when no slot is free; entries left in
// NeedsDownload wait for a later tick.
void StartDownloads() {
  int slot = FreeSlot();
  for (std::int32_t i = 0; i < fileCount && slot >= 0; ++i) {
    TFileRec& rec = files[i];
    if (rec.state != NeedsDownload) continue;
    rec.state = Downloading;
    PrepareUnpackBlock(rec.size);
    slotRequest[slot] =
        HTTPRequest(DownloadURL(rec.name), "", "", 0, kContentText,
                    PackedFileLimitsFor(rec.packedSize));
    slotFile[slot] = i + 1;
    slotName[slot] = rec.name;
    // Asked again only after slotRequest is set, since a non-zero request number is what marks the
    // slot as taken.
    slot = FreeSlot();
  }
}

// Also true for an empty list; ParseFileList reports too short a list through updateError instead.
bool AllDone() {
  for (std::int32_t i = 0; i < fileCount; ++i) {
    if (files[i].state != UpToDate && files[i].state != Staged) return false;
  }
  return true;
}

}  // namespace

namespace {

std::string WithDelimiter(const std::string& listName, char delimiter) {
  std::string name = listName;
  for (char& c : name) {
    if (c == '\\') c = delimiter;
  }
  return name;
}

}  // namespace

std::string LocalName(const std::string& listName) {
  return WithDelimiter(listName, PathDelim);
}

bool NameStaysInside(const std::string& name) {
  // The local name is opened relative to the working folder, so a leading separator would turn it
  // into a path from the root.
  if (!name.empty() && (name[0] == '\\' || name[0] == '/')) return false;
  // A drive or stream, or a NUL that would cut the path short.
  if (name.find_first_of(std::string(":\0", 2)) != std::string::npos) {
    return false;
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("\\/", start);
    if (end == std::string::npos) end = name.size();
    // Whole parts are compared: "a\..\b" is refused, while "a..b" is an ordinary name. Both
    // separators split, because LocalName leaves '/' as it is.
    if (name.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

std::string DownloadURL(const std::string& name) {
  return baseURL + WithDelimiter(name, '/') + kPackedFileSuffix;
}

void ParseFileList(const std::string& text) {
  std::string previous;
  fileCount = 0;
  checkedCount = 0;
  bool tooMany = false;
  for (const std::string& line : Split("\r\n", text)) {
    const StringArr fields = Split(";", line);
    // Skips blank and malformed lines without touching previous, so a shortened name builds on the
    // last accepted entry.
    if (fields.size() != 4) continue;
    std::string name = ExpandName(fields[0], previous);
    if (!NameStaysInside(name)) continue;
    // Tested before the write, so the table cannot overrun. A list that fills it exactly is
    // accepted; only a further usable entry sets tooMany.
    if (fileCount == kMaxListEntries) {
      tooMany = true;
      break;
    }
    TFileRec& rec = files[fileCount++];
    rec.hash = fields[1];
    rec.packedSize = StrToIntDef(fields[2], 0);
    rec.size = StrToIntDef(fields[3], 0);
    rec.name = name;
    rec.state = Unchecked;
    previous = std::move(name);
    LogMessage("File entry: " + rec.name + "; hash=" + fields[1] +
               "; packed=" + fields[2] + " size=" + fields[3]);
  }
  updateState = kStageDownloading;
  if (tooMany) {
    ForceLogMessage("File list has more than 5000 entries");
    updateError = true;
  } else if (fileCount < kMinListEntries) {
    updateError = true;
  }
}

void PruneStagingFolder() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path root(stagingDir);
  // symlink_status does not follow links, so a staging folder that is itself a link is left alone.
  if (stagingDir.empty() || !fs::is_directory(fs::symlink_status(root, ec))) {
    return;
  }
  std::set<std::string> listed;
  for (std::int32_t i = 0; i < fileCount; ++i) {
    // "a/./b" and "a//b" name the file the walk sees as "a/b".
    listed.insert(
        fs::path(LocalName(files[i].name)).lexically_normal().string());
  }
  // Removal waits until the walk is over, because deleting files under a running directory
  // iterator leaves open what it still reports.
  std::vector<fs::path> stale;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A link to a directory is handled like a file: the walk does not enter it, and remove deletes
    // the link, not its target. Real directories stay, even when emptied.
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

void CheckAndDownload() {
  downloadSize = 0;
  downloadedSize = 0;
  downloadCount = 0;
  downloadedCount = 0;
  std::int64_t budget = 0;
  // The budget is tested before each comparison, so one large file may overshoot it but is still
  // checked whole. Entries compared on earlier ticks cost nothing.
  for (std::int32_t i = 0; i < fileCount && budget <= kCheckBudget; ++i) {
    if (files[i].state == Unchecked) budget += CompareLocalCopy(files[i]);
  }
  CountEntries();
  TFinishedDownload finished[kSlotCount];
  for (int slot = 0; slot < kSlotCount; ++slot) {
    CollectDownload(slot, finished[slot]);
  }
  // Refill the slots before the slow part, so that the next downloads run
  // while this tick inflates and writes.
  StartDownloads();
  for (TFinishedDownload& download : finished) {
    // Index 0 means that the slot delivered nothing on this tick.
    if (download.index != 0) UnpackCollected(download);
  }
  // Checked after unpacking, so the tick that stages the last file also ends the stage.
  if (AllDone()) {
    ReleaseUnpackBlock();
    updateState = kStageAllDownloaded;
    ForceLogMessage("All downloaded!");
  }
}

}  // namespace vellumtide
