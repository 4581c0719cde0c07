/*
 * Turns a folder tree into a map sorted by path and tells two such maps apart. SnapshotTree walks
 * the tree, takes kind, mode and size from lstat and lets FileDigest hash regular files.
 * SnapshotChanges then compares whole entries, so a new mode alone makes a file "changed".
 */
#include "support/tree_snapshot.h"

#include <sys/stat.h>

#include <fstream>

#include "codec/md5_digest.h"

namespace vellumtide {

namespace fs = std::filesystem;

std::string FileDigest(const fs::path& file) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(file, ec);
  std::ifstream in(file, std::ios::binary);
  if (ec || !in) return "";
  std::string content(static_cast<std::size_t>(size), '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  // A file that shrank after file_size is hashed as read, without the zero bytes left over at the
  // end.
  content.resize(static_cast<std::size_t>(in.gcount()));
  return MD5Hex(content.data(), static_cast<std::int32_t>(content.size()));
}

TreeSnapshot SnapshotTree(const fs::path& root,
                          const std::set<std::string>& skip) {
  TreeSnapshot snapshot;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return snapshot;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string relative =
        fs::relative(it->path(), root, ec).generic_string();
    if (skip.count(relative) != 0) {
      // Stepping over the folder's own entry is not enough: the walk would still go in, and the
      // paths below it need not be in skip themselves.
      it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0) continue;
    TreeEntry entry;
    entry.mode = st.st_mode & 07777;
    if (S_ISREG(st.st_mode)) {
      entry.kind = TreeEntry::kFile;
      entry.size = static_cast<std::uintmax_t>(st.st_size);
      entry.digest = FileDigest(it->path());
    } else if (S_ISDIR(st.st_mode)) {
      entry.kind = TreeEntry::kFolder;
    } else if (S_ISLNK(st.st_mode)) {
      entry.kind = TreeEntry::kLink;
      entry.digest = fs::read_symlink(it->path(), ec).string();
    }
    snapshot[relative] = entry;
  }
  return snapshot;
}

std::vector<std::string> SnapshotChanges(const TreeSnapshot& before,
                                         const TreeSnapshot& after) {
  std::vector<std::string> changes;
  // Both maps are in path order, so the lines have a fixed order: removed and changed by path
  // first, then added by path.
  for (const auto& [name, entry] : before) {
    const auto found = after.find(name);
    if (found == after.end()) {
      changes.push_back("removed: " + name);
    } else if (!(found->second == entry)) {
      changes.push_back("changed: " + name);
    }
  }
  for (const auto& [name, entry] : after) {
    if (before.count(name) == 0) changes.push_back("added: " + name);
  }
  return changes;
}

}  // namespace vellumtide
