// The file-system calls of install mode, one implementation per platform.
// The staged side is read without ever following a link; a game file is
// written under a temporary name in its folder and renamed over the old one
// only when it is whole, so a failed copy leaves the old file as it was.
// Single-threaded use (install mode runs on the main thread only).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace vellumtide {

enum class TStagedKind {
  kFile,
  kFolder,
  kOther,  // a link, pipe, socket or device: never read or followed
};

// Watches the bytes of a copy on their way into the game and decides whether
// the new file may replace its target.
class TCopyCheck {
 public:
  virtual ~TCopyCheck() = default;
  // The next size bytes the new file holds; false once the copy can no longer
  // be accepted, which ends it.
  virtual bool Add(const char* data, std::size_t size) = 0;
  // Called once every byte has been added: true when the new file may
  // replace its target.
  virtual bool Accepts() = 0;
};

enum class TStagedRead {
  kRead,
  kMissing,
  kRefused,  // a link, not a regular file, too large, or unreadable
};

struct TStagedEntry {
  std::string name;
  TStagedKind kind = TStagedKind::kOther;
};

// One open folder of the staging tree. Entries come in the platform's listing
// order, "." and ".." included; a link is reported as kOther whatever it
// points at.
class TStagedFolder {
 public:
  // Opens the folder at path, as the caller names it; a link in its last
  // component is not followed (the folder is then not open).
  explicit TStagedFolder(const std::string& path);
  // Opens the subfolder name of parent; fails when it is a link.
  TStagedFolder(const TStagedFolder& parent, const std::string& name);
  ~TStagedFolder();
  TStagedFolder(const TStagedFolder&) = delete;
  TStagedFolder& operator=(const TStagedFolder&) = delete;

  // False when the folder could not be opened; it then lists nothing.
  bool IsOpen() const;
  // True when the path given to the constructor named nothing at all.
  bool IsMissing() const;
  // Why this folder, opened by path, must not be installed from into
  // targetFolder; empty when it may. Checked on the open folder itself, so
  // nothing swapped in at the path afterwards is used: it must be a real
  // folder, not a link (POSIX: owned by the user the install is for, the
  // one who ran pkexec when elevated, with no access for group or others),
  // neither containing targetFolder nor lying inside it.
  std::string SourceRefusal(const std::string& targetFolder) const;
  // The next entry; false at the end of the listing or on an error.
  bool Next(TStagedEntry& entry);
  // True when path names this very folder.
  bool IsSameFolder(const std::string& path) const;
  // Deletes the file name of this folder; false when it cannot.
  bool RemoveFile(const std::string& name);
  // Reads the regular file name of this folder, without following a link,
  // into content when it holds at most limit bytes.
  TStagedRead ReadSmallFile(const std::string& name, std::size_t limit,
                            std::string& content);
  // Copies the regular file name of this folder to targetFolder/targetName,
  // inside the kernel where it can and otherwise through buffer (at least 4
  // bytes; each read fills it). The new file replaces the target only once
  // written and closed; on any failure the target is untouched, no temporary
  // file is left, and the result is false. A replaced file keeps its
  // permission bits exactly; a new one gets the ordinary mode under the
  // umask, with execute bits when it starts as a program ("\x7F" "ELF" or
  // "#!"). With a check, every byte goes through buffer and the check, so
  // that what it passes is what was written, whatever happens to the staged
  // file meanwhile; a file it refuses counts as a failure.
  bool CopyFileTo(const std::string& name, const std::string& targetFolder,
                  const std::string& targetName, char* buffer,
                  std::size_t bufferSize, TCopyCheck* check = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when path names a folder (through links: the game side is trusted).
bool GameFolderExists(const std::string& path);
// Creates one folder level; a failure shows later, when files go into it.
void CreateGameFolder(const std::string& path);
// Deletes the file at path (a link itself, never a folder); false when it
// cannot.
bool RemoveGameFile(const std::string& path);
// Writes content to a fresh file in folder that only its writer may change
// (others may read it), through the same calls and temporary names as the
// copies, then puts it in place of folder/name, so that a reader sees the old
// file or the new one. "" on success, otherwise why not as a phrase; nothing
// of the fresh file is left then.
std::string ReplaceGameFile(const std::string& folder, const std::string& name,
                            const std::string& content);
// True when a and b both exist and are one file (through links, and under
// any spelling the file system takes for the same name).
bool IsSameGameFile(const std::string& a, const std::string& b);

}  // namespace vellumtide
