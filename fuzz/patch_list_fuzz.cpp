// ParsePatchList on any bytes: it must not crash, every refusal says why,
// and whatever it accepts is within the format's bounds and is written back
// as the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "format/update_format.h"
#include "fuzz_entry.h"
#include "listing/list_entries.h"
#include "listing/patch_list.h"

namespace vellumtide {
int FuzzInitialize() { return 0; }

int FuzzOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const PatchListParse parsed = ParsePatchList(text);
  if (!parsed.list) {
    Require(!parsed.error.empty());
    return 0;
  }
  Require(parsed.error.empty());
  const PatchList& list = *parsed.list;
  Require(list.version >= 2);
  Require(!list.patches.empty() &&
          list.patches.size() <= static_cast<std::size_t>(kMaxPatchEntries));
  for (const PatchEntry& p : list.patches) {
    Require(p.fromVersion >= 1 && p.fromVersion < list.version);
    Require(p.resultSize < kUnpackedLimit && p.sourceSize < kUnpackedLimit);
    Require(p.patchSize >= 1 && p.patchSize <= MaxPackedSize(p.resultSize));
    Require(!p.name.empty() && NameStaysInside(p.name));
  }
  Require(FormatPatchList(list) == text);
  return 0;
}

}  // namespace vellumtide
