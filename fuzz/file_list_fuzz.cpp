// ParseFileList on any bytes: it must not crash, must keep at most 5000
// entries, and every entry it keeps must name a path that stays inside the
// folder it is joined to, however the prefix counts expanded it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/file_list.h"
#include "app/update_state.h"
#include "fuzz_entry.h"
#include "lib/library.h"

namespace vellumtide {

namespace fs = std::filesystem;

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// Lexically below root, with no step out of it on the way.
bool StaysBelow(const std::string& local) {
  const fs::path root = "/staging";
  const fs::path joined = (root / local).lexically_normal();
  const fs::path relative = joined.lexically_relative(root);
  return !local.empty() && local[0] != '/' && !relative.empty() &&
         *relative.begin() != ".." && local.find(':') == std::string::npos &&
         local.find('\0') == std::string::npos;
}

}  // namespace

int FuzzInitialize() {
  ServiceLibStart();  // no log file: log lines go nowhere
  return 0;
}

int FuzzOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  updateState = kStageListReceived;
  updateError = false;
  ParseFileList(text);

  Require(updateState == kStageDownloading);
  Require(fileCount >= 0 && fileCount <= kMaxListEntries);
  Require(checkedCount == 0);
  // Fewer than 100 entries, or a list that did not fit, is an error.
  if (fileCount < kMinListEntries) Require(updateError);
  if (fileCount >= kMinListEntries && fileCount < kMaxListEntries)
    Require(!updateError);
  for (std::int32_t i = 0; i < fileCount; ++i) {
    const TFileRec& rec = files[i];
    Require(rec.state == Unchecked);
    // An empty name stays inside too: it names the folder itself.
    if (!rec.name.empty()) Require(StaysBelow(LocalName(rec.name)));
    Require(rec.name.find_first_of(std::string(":\0", 2)) == std::string::npos);
    Require(DownloadURL(rec.name) == baseURL + LocalName(rec.name) + "_");
  }
  return 0;
}

}  // namespace vellumtide
