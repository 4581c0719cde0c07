// The file list of a version as this tool writes and reads it: CR LF lines
// "name;hash;packedSize;size", "\" between folders, names prefix-compressed
// against the line before ("n*rest": the first n characters of the previous
// name, then rest).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "format/update_format.h"

namespace vellumtide::publish {

struct FileListEntry {
  std::string name;  // "\" between folders
  std::string hash;  // first 12 digits of MD5Hex of the content
  std::int64_t packedSize = 0;
  std::int64_t size = 0;
  bool operator==(const FileListEntry&) const = default;
};

// The list hash of a block: the first 12 upper-case hex digits of its MD5.
std::string ListHash(const void* data, std::size_t size);

// The name field for name after previous: "n*rest" when that is shorter than
// name, always that form ("0*name" at worst) when name holds a "*".
std::string CompressedName(const std::string& previous,
                           const std::string& name);

// The lines of entries in their order, each ending in CR LF.
std::string FormatFileList(const std::vector<FileListEntry>& entries);

// Reads a list in the form above, strictly: every line ends in CR LF, holds
// four fields, decimal sizes and a prefix count no longer than the previous
// name. Raises EPublishError naming the first bad line.
std::vector<FileListEntry> ReadFileList(const std::string& text);

}  // namespace vellumtide::publish
