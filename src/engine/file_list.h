// The table of a version's files as its list names them, with the counters
// the window shows and the two download slots, and the rules for list names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/update_format.h"
#include "listing/list_entries.h"
#include "net/request_handle.h"

namespace vellumtide {

// What is known of one listed file.
enum class TFileState : std::int32_t {
  UpToDate = 0,
  Unchecked = 1,
  NeedsDownload = 2,
  Downloading = 3,
  Staged = 4,
};

struct TFileRec {
  std::string name;  // relative to the game folder, "\" between folders
  std::int32_t packedSize = 0;
  std::int32_t size = 0;
  std::string hash;  // first 12 upper-case hex digits of the MD5 digest
  TFileState state = TFileState::Unchecked;
  // The patch (PatchPlan's index) its local copy can take; -1: none.
  std::int32_t patch = -1;
  // Its strategy in the run's fetch table (FetchTable), chosen as it is
  // checked and moved on by a fall-back.
  std::int32_t fetch = 0;
};

// Bytes of local files examined per CheckAndDownload call (about).
inline constexpr std::int64_t kCheckBudget = 1000000;
inline constexpr int kSlotCount = 2;

struct TFileTable {
  // Entries are numbered from 1: entry i is files[i - 1]; 1..fileCount in
  // use.
  std::vector<TFileRec> files = std::vector<TFileRec>(kMaxListEntries);
  std::int32_t fileCount = 0;
  // Entries no longer Unchecked.
  std::int32_t checkedCount = 0;
  // Sums of packedSize (64-bit: a hostile list cannot overflow them).
  std::int64_t downloadSize = 0;     // NeedsDownload, Downloading, Staged
  std::int64_t downloadedSize = 0;   // Staged + bytes of running downloads
  std::int32_t downloadCount = 0;    // NeedsDownload, Downloading, Staged
  std::int32_t downloadedCount = 0;  // Staged
  // Each download slot's request (empty: free) and its entry's number. A
  // slot belongs to the run that filled it: Retry empties both slots, so no
  // download of an abandoned run can be taken for this run's.
  RequestHandle slotRequest[kSlotCount];
  std::int32_t slotFile[kSlotCount] = {0, 0};

  // Abandons both slots' downloads.
  void FreeSlots();
};

// Path of a list name on this system ("\" becomes PathDelim).
std::string LocalName(const std::string& listName);
// The list name with "/" between folders, as URLs have it.
std::string UrlName(const std::string& listName);
// The URL of a list name's packed file under baseURL.
std::string PackedFileURL(const std::string& baseURL,
                          const std::string& listName);

}  // namespace vellumtide
