/*
 * Moves the files of a staged update into the folder of the running executable, then starts the
 * game. The walk recurses through the staged folders; a normal file is copied over and its staged
 * copy removed, while a deletion marker removes the file it names from the target. One file that
 * fails does not stop the walk, but an exception that escapes it ends in a message box, and the
 * game is not launched.
 */
#include "app/install_mode.h"

#include <cstddef>
#include <exception>
#include <memory>
#include <string>

#include "app/install_files.h"
#include "format/update_format.h"
#include "lib/exceptions.h"
#include "lib/log.h"
#include "lib/platform_lib.h"

namespace vellumtide {

namespace {

// 0x40000 is 262144 bytes, or 256 KiB, allocated on the heap anew for each file copied.
constexpr std::size_t kCopyBufferSize = 0x40000;

// Cuts at the last PathDelim and drops it: with "/" as PathDelim, "/games/v/a.exe" gives
// "/games/v". A path without one gives an empty string.
std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind(PathDelim);
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// An error ends here in the log, so one file that cannot be deleted does not keep the rest from
// being installed. The marker itself stays in the staging folder.
void DeleteMarkedFile(const std::string& name, const std::string& target) {
  const std::string shortName(MarkedName(name));
  ForceLogMessage("Deleting: " + shortName);
  try {
    // "_del" alone names no file: the target folder itself is never deleted.
    if (!shortName.empty()) RemoveGameFile(target + PathDelim + shortName);
  } catch (const std::exception& e) {
    ForceLogMessage(std::string("Error deleting file: ") + e.what());
  }
}

// False when the file failed; its staged copy then stays.
bool MoveStagedFile(TStagedFolder& folder, const std::string& source,
                    const std::string& name, const std::string& target) {
  std::string targetName = name;
  if (NamesInstaller(target + PathDelim + name)) {
    // The running installer's own file stays; its successor waits beside it.
    targetName += ".NEW";
  }
  LogMessage("Moving: " + source + PathDelim + name + " -> " + target +
             PathDelim + targetName);
  try {
    auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
    if (!folder.CopyFileTo(name, target, targetName, buffer.get(),
                           kCopyBufferSize)) {
      return false;
    }
    buffer.reset();
    folder.RemoveFile(name);
  } catch (const std::exception& e) {
    ForceLogMessage(std::string("Error copying file: ") + e.what());
  }
  return true;
}

bool MoveOpenedTree(TStagedFolder& folder, const std::string& source,
                    const std::string& target) {
  bool allMoved = true;
  if (folder.IsSameFolder(target)) {
    // Each file would replace itself and then be deleted as a staged copy.
    ForceLogMessage("Skipping " + source + ": it is the target folder");
    return allMoved;
  }
  TStagedEntry entry;
  while (folder.Next(entry)) {
    // Passes over "." and ".." and every other entry whose name starts with a dot; these stay in
    // the staging folder.
    if (entry.name[0] == '.') continue;
    switch (entry.kind) {
      case TStagedKind::kFolder:
        // Once a copy has reported failure, no further subfolder is entered, though the remaining
        // files of this folder are still tried. The result of a subfolder is handed up, so the
        // parent stops descending too.
        if (allMoved) {
          const std::string subTarget = target + PathDelim + entry.name;
          if (!GameFolderExists(subTarget)) CreateGameFolder(subTarget);
          TStagedFolder sub(folder, entry.name);
          allMoved =
              MoveOpenedTree(sub, source + PathDelim + entry.name, subTarget);
        }
        break;
      case TStagedKind::kFile:
        if (IsDeletionMarker(entry.name)) {
          DeleteMarkedFile(entry.name, target);
        } else if (!MoveStagedFile(folder, source, entry.name, target)) {
          allMoved = false;
        }
        break;
      case TStagedKind::kOther:
        // A link could carry files from anywhere into the game, or deletions
        // out of it; pipes and devices are no files of an update.
        ForceLogMessage("Skipping " + source + PathDelim + entry.name +
                        ": not a regular file or folder");
        break;
    }
  }
  return allMoved;
}

}  // namespace

bool MoveFolderTree(const std::string& source, const std::string& target) {
  if (!GameFolderExists(target)) CreateGameFolder(target);
  TStagedFolder folder(source);
  return MoveOpenedTree(folder, source, target);
}

void InstallFromFolder(const std::string& sourceFolder) {
  try {
    UseLogFile("GameUpdate.log");
    ForceLogMessage("Installing update from " + sourceFolder);
    const std::string target = FolderOf(OwnExecutablePath());
    // An empty source skips the move and goes straight to the launch. The result is not used: the
    // game starts even when some files stayed behind.
    if (!sourceFolder.empty()) MoveFolderTree(sourceFolder, target);
    ForceLogMessage("Launching vellumtide...");
    LaunchProcess("Vellumtide.exe", "");
  } catch (const std::exception& e) {
    ErrorMessage("ERROR! Installation failed!\r\n" + std::string(e.what()) +
                 "\r\nMore details in GameUpdate.log");
  }
}

bool NamesInstaller(const std::string& path) {
  return path.find("INSTALLUPDATE.EXE") != std::string::npos;
}

}  // namespace vellumtide
