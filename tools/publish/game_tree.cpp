/*
 * Lists a game folder by a depth-first walk that builds each list name from the folder names on
 * the way down, then sorts the result. ListGameFiles resolves the root and enters it before
 * walking, because the link checks compare canonical paths with it. The first entry that cannot be
 * published ends the walk with an exception, so no partial list comes back.
 */
#include "tools/publish/game_tree.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "tools/publish/packed_file.h"
#include "tools/publish/publish_error.h"

namespace vellumtide::publish {

namespace fs = std::filesystem;

namespace {

// Compares text, so both paths must be canonical. The added slash keeps "/game2/x" from passing as
// inside "/game"; a root of "/" already ends in one.
bool IsInside(const fs::path& root, const fs::path& target) {
  const std::string r = root.string();
  const std::string t = target.string();
  if (t == r) return true;
  const std::string prefix = r.ends_with('/') ? r : r + "/";
  return t.starts_with(prefix);
}

class Walker {
 public:
  explicit Walker(fs::path root) : root_(std::move(root)) {}

  void Walk(const fs::path& dir, const std::string& prefix) {
    std::error_code ec;
    // Entries are collected first, so the folder is closed again before the walk goes deeper and
    // nesting does not pile up open folders.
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
      // The name comes from the entry, not from a link's target: if "data" links to "real", its
      // files are listed as "data\..." but read from "real".
      const std::string name = prefix + part;
      if (part.find('\\') != std::string::npos) {
        throw EPublishError("cannot publish " + entry.path().string() +
                            ": '\\' separates folders in the file list");
      }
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
        // A folder already on the current path means the walk has come back into itself, as with a
        // link to a parent, and would not end.
        if (ec || !visiting_.insert(canonical).second) {
          throw EPublishError("symbolic link loop in the game folder at " +
                              entry.path().string());
        }
        Walk(real, name + "\\");
        // Forgotten on leaving, so two links to one folder that are not nested are no loop; its
        // files are then listed under both names.
        visiting_.erase(canonical);
      } else if (fs::is_regular_file(st)) {
        const std::uintmax_t size = fs::file_size(real, ec);
        if (ec) {
          throw EPublishError("cannot read " + entry.path().string() + ": " +
                              ec.message());
        }
        // The limit itself is refused too, so the largest file taken is one byte smaller.
        if (size >= static_cast<std::uintmax_t>(kUnpackedLimit)) {
          throw EPublishError(entry.path().string() + " is " +
                              std::to_string(size) +
                              " bytes; the updater takes files below 2^28 "
                              "bytes");
        }
        files_.push_back({name, real, static_cast<std::int64_t>(size)});
      } else {
        throw EPublishError("not a regular file or folder: " +
                            entry.path().string());
      }
    }
  }

  std::vector<GameFile> Take() { return std::move(files_); }
  void Enter(const fs::path& canonical) { visiting_.insert(canonical); }

 private:
  fs::path root_;
  std::set<fs::path> visiting_;  // canonical folders on the current path
  std::vector<GameFile> files_;
};

}  // namespace

std::vector<GameFile> ListGameFiles(const fs::path& folder) {
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec || !fs::is_directory(root, ec)) {
    throw EPublishError("game folder not found: " + folder.string());
  }
  Walker walker(root);
  walker.Enter(root);
  walker.Walk(root, "");
  std::vector<GameFile> files = walker.Take();
  // Folder iteration has no set order. Whole names are compared by byte, which puts "a.txt" before
  // "a\b", since "." is below "\".
  std::sort(
      files.begin(), files.end(),
      [](const GameFile& a, const GameFile& b) { return a.name < b.name; });
  return files;
}

}  // namespace vellumtide::publish
