// The check of local files through the verified-file check cache: each game
// file is opened once, takes its recorded hash when the cache trusts its
// record, and is otherwise hashed from that open file and recorded.
// Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "cache/check_cache.h"
#include "engine/file_list.h"

namespace vellumtide {

// What one trusted file counts against a tick's check budget: cheap, yet at
// most some 256 opens per tick.
inline constexpr std::int64_t kTrustedCheckCost = kCheckBudget / 256;

struct CachedHash {
  // The file's length; -1 when it cannot be opened.
  std::int64_t length = -1;
  // The list hash of its bytes; "" when they could not be read or the
  // length is not the listed one.
  std::string digest;
  bool trusted = false;
};

class CachedCheck {
 public:
  // The cache of gameFolder, its record keyed by that folder. A full check,
  // which trusts no record, runs when verify is set, when the last one is
  // due at nowSeconds, or when stagingDir holds files other than deletion
  // markers (an install that did not finish); it is logged as "Full check:
  // <why>".
  CachedCheck(bool verify, const std::string& stagingDir,
              const std::string& gameFolder, std::int64_t nowSeconds);

  // The game file path of list entry name, listed with size listedSize.
  // A read error's line names the file by its path below the game folder.
  CachedHash Hash(const std::string& name, const std::string& path,
                  std::int64_t listedSize);
  // Once every listed file was checked: notes a full check (done at
  // nowSeconds), logs "Check cache: <trusted> trusted, <hashed> hashed" and
  // saves the cache. Later calls do nothing.
  void Finish(std::int64_t nowSeconds);

 private:
  CheckCache cache_;
  bool fullCheck_ = false;
  bool finished_ = false;
  std::int32_t trusted_ = 0;
  std::int32_t hashed_ = 0;
};

}  // namespace vellumtide
