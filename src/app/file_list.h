// The file list of a version, the table of its files, the comparison of the
// local copies and the two download slots. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "format/update_format.h"

namespace vellumtide {

// The states of a file, by the values TFileRec::state takes.
enum TFileState : std::int32_t {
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
  std::int32_t state = Unchecked;
};

// Bytes of local files examined per CheckAndDownload call (about).
inline constexpr std::int64_t kCheckBudget = 1000000;
inline constexpr int kSlotCount = 2;

// Entries are numbered from 1: entry i is files[i - 1]; 1..fileCount in use.
extern TFileRec files[kMaxListEntries];
extern std::int32_t fileCount;
// Entries no longer Unchecked.
extern std::int32_t checkedCount;
// Sums of packedSize (64-bit: a hostile list cannot overflow them).
extern std::int64_t downloadSize;     // states 2, 3, 4
extern std::int64_t downloadedSize;   // state 4 + bytes of running downloads
extern std::int32_t downloadCount;    // states 2, 3, 4
extern std::int32_t downloadedCount;  // state 4
// Request id of each download slot (0: free) and its entry's number.
extern std::int32_t slotRequest[kSlotCount];
extern std::int32_t slotFile[kSlotCount];
// The name the slot's entry had when its download started.
extern std::string slotName[kSlotCount];

// Empties the table, zeroes the counters and sums and frees both slots, as
// at the start of a run.
void ResetFileList();

// Path of a list name on this system ("\" becomes PathDelim).
std::string LocalName(const std::string& listName);
// True when a list name stays inside the folder it is joined to.
bool NameStaysInside(const std::string& name);
// The URL of an entry's packed file.
std::string DownloadURL(const std::string& name);

// Fills the table from the list's body, sets updateState to 3 and sets
// updateError when the list has fewer than 100 or more than 5000 entries.
void ParseFileList(const std::string& text);
// Removes from the staging folder every file (or link) that the list does
// not name: a deletion marker staged for an earlier version would delete a
// file that this one has, and a file it no longer lists would be installed
// all the same. Folders stay. Nothing happens without a staging folder.
void PruneStagingFolder();
// One tick of stage 3: compares about a million bytes of local files,
// recounts, collects and starts downloads, and sets updateState to 4 when
// every entry is up to date or staged. Errors of the routines it calls pass
// through.
void CheckAndDownload();

}  // namespace vellumtide
