// The check cache file: what one user's updater last verified in one game
// folder. Binary, every integer little-endian, in this order:
//
//   magic          16 bytes "vellumtide-check"
//   version        u32, kCheckCacheVersion
//   lastFullCheck  i64, seconds since 1970 UTC of the last check that hashed
//                  every file; 0 for never
//   runs           u32, how many runs saved the cache (wraps), which picks
//                  the records a run hashes again as a sample
//   folder         u32 length (1 to kMaxCachedFolderSize), then the game
//                  folder's absolute path
//   count          u32, 0 to kMaxListEntries records, each:
//     name         u32 length (1 to kMaxListLineBytes), then the list name
//     size         i64
//     modified     i64, nanoseconds since 1970 UTC
//     changed      i64, nanoseconds since 1970 UTC
//     fileId       u64 low half, u64 high half
//     device       u64
//     hash         12 bytes, the list hash the check computed ("0"-"9",
//                  "A"-"F")
//   checksum       u64, FNV-1a 64 of every byte before it
//
// and nothing after. A name appears once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cache/file_identity.h"
#include "format/update_format.h"

namespace vellumtide {

inline constexpr char kCheckCacheMagic[] = "vellumtide-check";
inline constexpr std::uint32_t kCheckCacheVersion = 2;
inline constexpr std::size_t kMaxCachedFolderSize = 4096;
// The largest file the limits above allow; a longer one is refused unread.
inline constexpr std::size_t kMaxCheckCacheSize =
    16 + 4 + 8 + 4 + 4 + kMaxCachedFolderSize + 4 +
    kMaxListEntries * (4 + kMaxListLineBytes + 6 * 8 + kListHashLength) + 8;

struct CheckRecord {
  FileIdentity identity;
  std::string hash;
  bool operator==(const CheckRecord&) const = default;
};

struct CheckCacheData {
  std::string gameFolder;
  std::int64_t lastFullCheck = 0;
  std::uint32_t runs = 0;
  std::map<std::string, CheckRecord, std::less<>> records;
  bool operator==(const CheckCacheData&) const = default;
};

// The file's bytes. data must keep the limits above (the caller trims it to
// kMaxListEntries records and keeps names and hashes in shape).
std::string EncodeCheckCache(const CheckCacheData& data);

// Either the cache or, when the bytes are anything but a complete file of
// this version, why, as a phrase: "it is no check cache", "it has format
// version N", "it is truncated", "it is damaged". Pure; never raises, never
// crashes, whatever the bytes.
struct CheckCacheParse {
  std::optional<CheckCacheData> data;
  std::string error;
};
CheckCacheParse ParseCheckCache(std::string_view bytes);

// FNV-1a 64 of bytes: the file's checksum, and the name of a game folder's
// cache.
std::uint64_t Fnv1a64(std::string_view bytes);

// True for kListHashLength characters "0"-"9" and "A"-"F", the form of
// MD5Hex's digits.
bool IsListHash(std::string_view hash);

}  // namespace vellumtide
