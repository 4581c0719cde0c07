// Taking an earlier version's packed file for content that has not changed,
// instead of compressing it again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "tools/publish/site/file_list.h"

namespace vellumtide::publish {

// A packed file of an earlier version and its entry in that version's list.
struct EarlierPacked {
  std::filesystem::path path;
  FileListEntry entry;
};

// Puts earlier's packed file at temp when it can stand for content of size
// bytes with the list hash listHash and the Adler-32 adler: its entry states
// that size and list hash, and the file (no link) has the listed packed
// size, the header of that size and adler as its stream's last 4 bytes,
// and its whole stream unpacks to that size and list hash.
// Only then is it taken: a hard link when the file system allows one, else
// a copy. Returns false, with nothing at temp, when it cannot stand for the
// content; raises EPublishError when the link or copy cannot be written.
bool TakeEarlierPacked(const EarlierPacked& earlier, std::int64_t size,
                       const std::string& listHash, std::uint32_t adler,
                       const std::filesystem::path& temp);

}  // namespace vellumtide::publish
