// Packs many files at once, one file per core at a time, largest first so
// that the cores stay busy to the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/publish/common/pack_progress.h"
#include "tools/publish/pack/game_tree.h"
#include "tools/publish/pack/packed_reuse.h"
#include "tools/publish/site/file_list.h"
#include "trust/sha256.h"

namespace vellumtide::publish {

struct PackSource {
  std::string name;            // list name
  std::filesystem::path path;  // the file to pack; empty: empty content
  std::int64_t size = 0;       // its size when the tree was listed
  FileId id;                   // the file the walk saw (OpenWalkedFile)
  // An earlier version's packed file of this name, taken instead of packing
  // when it can stand for the content read (TakeEarlierPacked).
  std::optional<EarlierPacked> earlier;
};

// Writes the packed file of every source to outDir /
// PackedFileRelativePath(name); each is written under a temporary name
// beginning with "." in the same folder and then renamed. The folders must
// exist. threads 0 means one per core. Returns the list entries in the order
// of sources. Raises EPublishError when a file cannot be read or written or
// has changed since it was listed, EPackError when compression fails; files
// already written stay for the caller to remove. With contentDigests, it also
// gets the SHA-256 of every source's content, in the order of sources, taken
// from the bytes that were packed. With progress, every file written is
// counted there. With reusedFiles, it gets the number of sources whose earlier
// packed file was taken. Digests and list entries come from the content read
// either way.
std::vector<FileListEntry> PackSources(
    const std::vector<PackSource>& sources, const std::filesystem::path& outDir,
    int level, unsigned threads,
    std::vector<Sha256Digest>* contentDigests = nullptr,
    PackProgress* progress = nullptr, std::int64_t* reusedFiles = nullptr);

}  // namespace vellumtide::publish
