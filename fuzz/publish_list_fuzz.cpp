// The publishing tool's list reader on any bytes: it either refuses with
// EPublishError or gives entries that the writer puts back into a list it
// reads the same way; and a list it accepts reads the same in the updater's
// own parser, where the updater keeps every entry (names inside their
// folder, sizes that fit 32 bits, packed sizes a file of its size can have,
// at most 5000 entries).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "engine/file_list.h"
#include "engine/update_env.h"
#include "engine/update_run.h"
#include "engine/update_settings.h"
#include "format/update_format.h"
#include "fuzz_entry.h"
#include "lib/library.h"
#include "net/http_requests.h"
#include "programs/updater/real_env.h"
#include "tools/publish/common/publish_error.h"
#include "tools/publish/site/file_list.h"

namespace vellumtide {

using publish::EPublishError;
using publish::FileListEntry;
using publish::FormatFileList;
using publish::ReadFileList;

namespace {

bool UpdaterKeepsAll(const std::vector<FileListEntry>& entries) {
  if (entries.size() > static_cast<std::size_t>(kMaxListEntries)) return false;
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  for (const FileListEntry& e : entries) {
    if (!NameStaysInside(e.name) || e.packedSize > kMax || e.size > kMax ||
        e.packedSize > MaxPackedSize(e.size)) {
      return false;
    }
  }
  return true;
}

// One run for every input, as one window parses list after list.
UpdateRun& Run() {
  static RequestService requests;
  static SystemUpdateEnv env("", "", "", requests);
  static UpdateRun run(UpdateSettings(), env);
  return run;
}

}  // namespace

int FuzzInitialize() {
  ServiceLibStart();
  return 0;
}

int FuzzOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<FileListEntry> entries;
  try {
    entries = ReadFileList(text);
  } catch (const EPublishError&) {
    return 0;
  }
  Require(ReadFileList(FormatFileList(entries)) == entries);

  if (!UpdaterKeepsAll(entries)) return 0;
  Run().ParseFileList(text);
  const TFileTable& table = Run().table();
  Require(table.fileCount == static_cast<std::int32_t>(entries.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TFileRec& rec = table.files[i];
    Require(rec.name == entries[i].name);
    Require(rec.hash == entries[i].hash);
    Require(rec.packedSize == entries[i].packedSize);
    Require(rec.size == entries[i].size);
  }
  return 0;
}

}  // namespace vellumtide
