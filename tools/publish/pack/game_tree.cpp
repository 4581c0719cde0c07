/*
 * Lists the files to pack and later opens them, making sure that each is still the file that was
 * listed. The walk records a resolved path, a size and the device and inode numbers for every
 * file; OpenWalkedFile takes that path and identity back and returns a descriptor only when they
 * still match. Time may pass between the two, so the opening relies on nothing the walk saw except
 * what it checks again.
 */
#include "tools/publish/pack/game_tree.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "tools/publish/common/publish_error.h"
#include "tools/publish/site/packed_file.h"

namespace vellumtide::publish {

namespace fs = std::filesystem;

namespace {

bool IsInside(const fs::path& root, const fs::path& target) {
  const std::string r = root.string();
  const std::string t = target.string();
  // The root itself counts as inside; a link to it passes here and is stopped by the loop check in
  // Walk.
  if (t == r) return true;
  const std::string prefix = r.ends_with('/') ? r : r + "/";
  return t.starts_with(prefix);
}

// Holds the state of one walk: the files found so far and the folders between the root and the
// current one. After an exception visiting_ still names the folders being walked, so a walker is
// not to be used again.
class Walker {
 public:
  explicit Walker(fs::path root) : root_(std::move(root)) {}

  void Walk(const fs::path& dir, const std::string& prefix) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end;
         it.increment(ec)) {
      entries.push_back(*it);
    }
    if (ec) {
      throw EPublishError("cannot read folder " + dir.string() + ": " +
                          ec.message());
    }
    for (const fs::directory_entry& entry : entries) {
      const std::string part = entry.path().filename().string();
      const std::string name = prefix + part;
      if (part.find('\\') != std::string::npos) {
        throw EPublishError("cannot publish " + entry.path().string() +
                            ": '\\' separates folders in the file list");
      }
      // Stays the entry's own path unless that is a link. As the walk starts at a canonical root
      // and goes down through resolved paths, each path stored is free of links, which
      // OpenWalkedFile needs.
      fs::path real = entry.path();
      if (entry.is_symlink(ec)) {
        real = fs::canonical(entry.path(), ec);
        if (ec) {
          throw EPublishError("broken symbolic link in the game folder: " +
                              entry.path().string());
        }
        if (!IsInside(root_, real)) {
          throw EPublishError("symbolic link leaves the game folder: " +
                              entry.path().string() + " -> " + real.string());
        }
      }
      const fs::file_status st = fs::status(real, ec);
      if (ec) {
        throw EPublishError("cannot read " + entry.path().string() + ": " +
                            ec.message());
      }
      if (fs::is_directory(st)) {
        const fs::path canonical = fs::canonical(real, ec);
        // The insert fails when the folder is already being walked. For a link in "/g/a" back to
        // "/g", the root is found in the set, since it was entered before the walk.
        if (ec || !visiting_.insert(canonical).second) {
          throw EPublishError("symbolic link loop in the game folder at " +
                              entry.path().string());
        }
        Walk(real, name + "\\");
        visiting_.erase(canonical);
      } else if (fs::is_regular_file(st)) {
        // lstat: a link put in the place of real since is not taken for it.
        struct stat info {};
        if (lstat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
          throw EPublishError(entry.path().string() +
                              " changed while it was being published");
        }
        // Size and identity come from the same lstat call, so they describe one and the same file.
        const auto size = static_cast<std::uintmax_t>(info.st_size);
        if (size >= static_cast<std::uintmax_t>(kUnpackedLimit)) {
          throw EPublishError(entry.path().string() + " is " +
                              std::to_string(size) +
                              " bytes; the updater takes files below 2^28 "
                              "bytes");
        }
        files_.push_back({name,
                          real,
                          static_cast<std::int64_t>(size),
                          {info.st_dev, info.st_ino}});
      } else {
        throw EPublishError("not a regular file or folder: " +
                            entry.path().string());
      }
    }
  }

  std::vector<GameFile> Take() { return std::move(files_); }
  // Must be called with the root before Walk, which adds only the folders it finds below the one
  // it is given.
  void Enter(const fs::path& canonical) { visiting_.insert(canonical); }

 private:
  fs::path root_;
  std::set<fs::path> visiting_;  // canonical folders on the current path
  std::vector<GameFile> files_;
};

[[noreturn]] void Changed(const fs::path& path) {
  throw EPublishError(path.string() + " changed while it was being published");
}

}  // namespace

UniqueFd OpenWalkedFile(const fs::path& path, FileId id) {
  // One component at a time from "/", each opened with O_NOFOLLOW: a folder
  // on the way swapped for a link fails here as surely as the file itself.
  UniqueFd at(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at.valid() || !path.is_absolute()) Changed(path);
  const fs::path relative = path.relative_path();
  for (auto it = relative.begin(); it != relative.end(); ++it) {
    const bool last = std::next(it) == relative.end();
    // For "/g/a/f", "g" and "a" must be folders and "f" is the file. O_NONBLOCK keeps the open
    // from hanging if a named pipe now stands in its place; the check for a regular file below
    // then refuses it.
    const int flags =
        O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
    UniqueFd next(openat(at.get(), it->c_str(), flags));
    if (!next.valid()) {
      // These two errors tell that a component is now a link or no longer a folder, which counts
      // as a change. Others, such as missing permission, are reported with their own text.
      if (errno == ELOOP || errno == ENOTDIR) Changed(path);
      throw EPublishError("cannot read " + path.string() + ": " +
                          strerror(errno));
    }
    // The next component is looked up in the folder just opened, not by its path, so renaming a
    // parent meanwhile does not lead elsewhere.
    at = std::move(next);
  }
  struct stat info {};
  // Asks the open descriptor rather than the path, so the answer holds for the very file the
  // caller will read. A file replaced by another of the same name has a different inode and is
  // refused.
  if (fstat(at.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      !(FileId{info.st_dev, info.st_ino} == id)) {
    Changed(path);
  }
  return at;
}

std::vector<GameFile> ListGameFiles(const fs::path& folder) {
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  // A path that resolves to a file is reported as not found too.
  if (ec || !fs::is_directory(root, ec)) {
    throw EPublishError("game folder not found: " + folder.string());
  }
  Walker walker(root);
  walker.Enter(root);
  walker.Walk(root, "");
  std::vector<GameFile> files = walker.Take();
  // Makes the order depend on the names alone, not on how the file system returns its entries.
  std::sort(
      files.begin(), files.end(),
      [](const GameFile& a, const GameFile& b) { return a.name < b.name; });
  return files;
}

}  // namespace vellumtide::publish
