#include "install/install_mode.h"

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "format/update_format.h"
#include "install/install_files.h"
#include "install/staged_manifest.h"
#include "lib/exceptions.h"
#include "lib/log.h"
#include "lib/platform_lib.h"
#include "listing/installed_version.h"

namespace vellumtide {

namespace {

constexpr std::size_t kCopyBufferSize = 0x40000;

// What one walk keeps apart and what it could not do.
struct TInstallRun {
  std::string ownProgram;
  std::string logFile;
  std::vector<std::string> failed;  // target paths left unwritten
  // What may be installed; null for a walk that checks nothing.
  const TStagedManifest* manifest = nullptr;
  std::string root;  // the source folder the walk began in
  // Staged paths not installed for what they are, each with why.
  std::vector<std::string> skipped;

  // The listing of the staged entry name of the folder source; null, with
  // the entry skipped, when it may not be used.
  const TStagedListing* Listing(TStagedFolder& folder,
                                const std::string& source,
                                const std::string& name);
  // Leaves the staged entry name out of the install, told as a failure.
  void Skip(TStagedFolder& folder, const std::string& source,
            const std::string& name, const std::string& why);

  // Why deleting or replacing path would cut off this installer; empty
  // when it would not.
  std::string OwnFile(const std::string& path) const {
    if (IsSameGameFile(path, logFile)) return "the installer's own log";
    if (IsSameGameFile(path, ownProgram)) return "the running installer";
    return {};
  }
};

// source's place below the walk's root as a list name: "" for the root.
std::string ListFolder(const std::string& root, const std::string& source) {
  std::string folder = source.substr(std::min(root.size() + 1, source.size()));
  for (char& c : folder) {
    if (c == PathDelim) c = '\\';
  }
  return folder;
}

std::string FolderOf(const std::string& path) {
  std::size_t slash = path.rfind(PathDelim);
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A staged entry that may not be used is consumed all the same, so that the
// next run does not meet it again.
void SkipStaged(TStagedFolder& folder, const std::string& source,
                const std::string& name, const std::string& why) {
  ForceLogMessage("Skipping " + source + PathDelim + name + ": " + why);
  folder.RemoveFile(name);
}

const TStagedListing* TInstallRun::Listing(TStagedFolder& folder,
                                           const std::string& source,
                                           const std::string& name) {
  static const TStagedListing kUnchecked;
  if (manifest == nullptr) return &kUnchecked;
  std::string why;
  const TStagedListing* listing =
      manifest->Find(ListFolder(root, source), name, &why);
  if (listing == nullptr) Skip(folder, source, name, why);
  return listing;
}

void TInstallRun::Skip(TStagedFolder& folder, const std::string& source,
                       const std::string& name, const std::string& why) {
  SkipStaged(folder, source, name, why);
  skipped.push_back(source + PathDelim + name + ": " + why);
}

void DeleteMarkedFile(TStagedFolder& folder, const std::string& source,
                      const std::string& name, const std::string& target,
                      TInstallRun& run) {
  if (run.Listing(folder, source, name) == nullptr) return;
  const std::string shortName(MarkedName(name));
  const std::string victim = target + PathDelim + shortName;
  // "_del" alone names no file: the target folder itself is never deleted.
  const std::string own =
      shortName.empty() ? std::string() : run.OwnFile(victim);
  if (!own.empty()) {
    SkipStaged(folder, source, name, "it names " + own);
    return;
  }
  ForceLogMessage("Deleting: " + shortName);
  try {
    if (!shortName.empty()) RemoveGameFile(victim);
  } catch (const std::exception& e) {
    ForceLogMessage(std::string("Error deleting file: ") + e.what());
  }
}

// False when the file failed; its staged copy then stays.
bool MoveStagedFile(TStagedFolder& folder, const std::string& source,
                    const std::string& name, const std::string& target,
                    TInstallRun& run) {
  const TStagedListing* listing = run.Listing(folder, source, name);
  if (listing == nullptr) return true;
  std::string targetName = name;
  const std::string targetPath = target + PathDelim + name;
  if (IsSameGameFile(targetPath, run.logFile)) {
    SkipStaged(folder, source, name, "it names the installer's own log");
    return true;
  }
  if (NamesInstaller(targetPath) ||
      IsSameGameFile(targetPath, run.ownProgram)) {
    // The running installer's own file stays; its successor waits beside it.
    targetName += kNewInstallerSuffix;
  }
  LogMessage("Moving: " + source + PathDelim + name + " -> " + target +
             PathDelim + targetName);
  try {
    auto buffer = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
    const std::unique_ptr<TListedContentCheck> check =
        run.manifest != nullptr ? run.manifest->CheckFor(*listing) : nullptr;
    if (!folder.CopyFileTo(name, target, targetName, buffer.get(),
                           kCopyBufferSize, check.get())) {
      if (check != nullptr && !check->refusal().empty()) {
        run.Skip(folder, source, name, check->refusal());
        return true;
      }
      run.failed.push_back(target + PathDelim + targetName);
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
                    const std::string& target, TInstallRun& run) {
  bool allMoved = true;
  if (folder.IsSameFolder(target)) {
    // Each file would replace itself and then be deleted as a staged copy.
    ForceLogMessage("Skipping " + source + ": it is the target folder");
    return allMoved;
  }
  TStagedEntry entry;
  while (folder.Next(entry)) {
    if (entry.name[0] == '.') continue;
    switch (entry.kind) {
      case TStagedKind::kFolder:
        if (allMoved) {
          const std::string subTarget = target + PathDelim + entry.name;
          if (!GameFolderExists(subTarget)) CreateGameFolder(subTarget);
          TStagedFolder sub(folder, entry.name);
          allMoved = MoveOpenedTree(sub, source + PathDelim + entry.name,
                                    subTarget, run);
        }
        break;
      case TStagedKind::kFile:
        if (IsDeletionMarker(entry.name)) {
          DeleteMarkedFile(folder, source, entry.name, target, run);
        } else if (!MoveStagedFile(folder, source, entry.name, target, run)) {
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

// Records the signed version installed, and the roots it was taken under.
// The update itself is whole; what cannot be written only lowers the next
// one's floor, and is logged.
void RecordInstalled(const std::string& target,
                     const TStagedManifest& manifest) {
  if (!manifest.takenRoots().empty()) {
    const std::string why =
        ReplaceGameFile(target, kRootChainName, manifest.takenRoots());
    if (!why.empty()) ForceLogMessage("Roots of trust not kept: " + why);
  }
  const std::string record =
      manifest.signerKey().empty()
          ? InstalledVersionText(manifest.signedVersion())
          : InstalledVersionText(manifest.signedVersion(),
                                 manifest.signerKey());
  const std::string why =
      ReplaceGameFile(target, kInstalledVersionName, record);
  if (!why.empty()) ForceLogMessage("Installed version not recorded: " + why);
}

// Installs source over target; what went wrong, for the player, or empty.
std::string InstallTree(const std::string& source, const InstallTarget& install,
                        const std::string& updateKey,
                        const std::string& updateRoot) {
  const std::string& target = install.folder;
  TStagedFolder folder(source);
  // Nothing to install is no failure: the game starts as it is.
  if (folder.IsMissing()) return {};
  const std::string refusal = folder.SourceRefusal(target);
  if (!refusal.empty()) {
    return "the folder " + source + " was not used: " + refusal;
  }
  const TStagedManifest manifest(folder, updateKey, updateRoot, target,
                                 static_cast<std::time_t>(install.nowSeconds));
  if (!manifest.refusal().empty()) {
    return "update refused: " + manifest.refusal();
  }
  TInstallRun run;
  run.ownProgram = install.ownProgram;
  run.logFile = install.logFile;
  run.manifest = &manifest;
  run.root = source;
  if (!GameFolderExists(target)) CreateGameFolder(target);
  MoveOpenedTree(folder, source, target, run);
  // Consumed with the files: what a later updater stages comes with its own.
  folder.RemoveFile(kStagedListName);
  folder.RemoveFile(kStagedSignatureName);
  folder.RemoveFile(kRootChainName);
  std::string problem;
  if (!run.skipped.empty()) {
    problem =
        std::to_string(run.skipped.size()) +
        " staged file(s) were not installed, the first: " + run.skipped.front();
  }
  if (!run.failed.empty()) {
    problem +=
        (problem.empty() ? "" : "; ") + std::to_string(run.failed.size()) +
        " file(s) could not be written, the first: " + run.failed.front();
  }
  if (problem.empty() && manifest.signedVersion() > 0) {
    RecordInstalled(target, manifest);
  }
  return problem;
}

}  // namespace

InstallTarget InstallTarget::Of(const std::string& ownPath) {
  InstallTarget target;
  target.folder = FolderOf(ownPath);
  target.ownProgram = ownPath;
  target.logFile = kGameLogName;
  target.nowSeconds = static_cast<std::int64_t>(std::time(nullptr));
  return target;
}

bool MoveFolderTree(const std::string& source, const std::string& target,
                    const std::string& ownProgram) {
  if (!GameFolderExists(target)) CreateGameFolder(target);
  TStagedFolder folder(source);
  TInstallRun run;
  run.ownProgram = ownProgram;
  return MoveOpenedTree(folder, source, target, run);
}

void InstallFromFolder(const std::string& sourceFolder,
                       const InstallTarget& target,
                       const std::vector<std::string>& desktopEnv,
                       const std::string& updateKey,
                       const std::string& updateRoot) {
  try {
    UseLogFile(target.logFile);
    ForceLogMessage("Installing update from " + sourceFolder);
    const std::string problem =
        sourceFolder.empty()
            ? std::string()
            : InstallTree(sourceFolder, target, updateKey, updateRoot);
    if (!problem.empty()) {
      ForceLogMessage("Update not installed in full: " + problem);
      // Told here as well: the log may be the one thing that could not be
      // written.
      ErrorMessage("ERROR! The update was not installed in full:\r\n" +
                   problem + "\r\nThe game starts as it is." +
                   (CurrentLogFileName().empty()
                        ? std::string()
                        : std::string("\r\nMore details in ") + kGameLogName));
    }
    ForceLogMessage("Launching vellumtide...");
    LaunchGame("Vellumtide.exe", desktopEnv);
  } catch (const std::exception& e) {
    ErrorMessage("ERROR! Installation failed!\r\n" + std::string(e.what()) +
                 "\r\nMore details in " + kGameLogName);
  }
}

}  // namespace vellumtide
