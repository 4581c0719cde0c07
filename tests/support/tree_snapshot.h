// What a folder holds at one moment, to prove that a run left it alone or
// changed only what it should: every entry below it with its kind and
// permission bits, files with their size and MD5 digest, links with their
// target. Links are recorded, never followed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vellumtide {

struct TreeEntry {
  enum Kind { kFile, kFolder, kLink, kOther } kind = kOther;
  unsigned mode = 0;  // permission bits
  std::uintmax_t size = 0;
  std::string digest;  // files: MD5Hex of the content; links: the target
  bool operator==(const TreeEntry&) const = default;
};

// Relative path ("/" between folders) to entry.
using TreeSnapshot = std::map<std::string, TreeEntry>;

// Everything below root except the relative paths in skip and what lies
// below them. A missing root gives an empty snapshot.
TreeSnapshot SnapshotTree(const std::filesystem::path& root,
                          const std::set<std::string>& skip = {});

// One readable line per difference: "added: x", "removed: x", "changed: x".
// Empty when equal.
std::vector<std::string> SnapshotChanges(const TreeSnapshot& before,
                                         const TreeSnapshot& after);

// The MD5Hex digest of a file's content ("" when it cannot be read).
std::string FileDigest(const std::filesystem::path& file);

}  // namespace vellumtide
