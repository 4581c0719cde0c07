// ParseFileList on any bytes: it must not crash, must keep at most 5000
// entries, and every entry it keeps must name a path that stays inside the
// folder it is joined to, however the prefix counts expanded it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/file_list.h"
#include "engine/update_env.h"
#include "engine/update_run.h"
#include "engine/update_settings.h"
#include "engine/update_state.h"
#include "format/update_format.h"
#include "fuzz_entry.h"
#include "lib/library.h"
#include "lib/str_helpers.h"
#include "listing/list_entries.h"
#include "net/http_requests.h"
#include "programs/updater/real_env.h"

namespace vellumtide {

namespace fs = std::filesystem;

namespace {

// Lexically below root, with no step out of it on the way.
bool StaysBelow(const std::string& local) {
  const fs::path root = "/staging";
  const fs::path joined = (root / local).lexically_normal();
  const fs::path relative = joined.lexically_relative(root);
  return !local.empty() && local[0] != '/' && !relative.empty() &&
         *relative.begin() != ".." && local.find(':') == std::string::npos &&
         local.find('\0') == std::string::npos;
}

// One run for every input, as one window parses list after list.
UpdateRun& Run() {
  static RequestService requests;
  static SystemUpdateEnv env("", "", "", requests);
  static UpdateRun run(UpdateSettings(), env);
  return run;
}

// Whether one of the entries the updater would keep names a packed size no
// file of its size can have (which refuses the whole list).
bool ListsAnImpossiblePackedSize(const std::string& text) {
  bool impossible = false;
  std::int32_t kept = 0;
  ForEachListEntry(text, [&](const std::string&, const StringArr& fields) {
    if (kept == kMaxListEntries) return false;
    ++kept;
    impossible =
        StrToIntDef(fields[2], 0) > MaxPackedSize(StrToIntDef(fields[3], 0));
    return !impossible;
  });
  return impossible;
}

}  // namespace

int FuzzInitialize() {
  ServiceLibStart();  // no log file: log lines go nowhere
  return 0;
}

int FuzzOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  UpdateRun& run = Run();
  TRunState& state = run.state();
  const TFileTable& table = run.table();
  state.updateState = TUpdateStage::kListReceived;
  state.updateError = false;
  run.ParseFileList(text);

  // The stage machine moves the stage on, not the parse.
  Require(state.updateState == TUpdateStage::kListReceived);
  Require(table.fileCount >= 0 && table.fileCount <= kMaxListEntries);
  Require(table.checkedCount == 0);
  // Fewer than 100 entries, a list that did not fit, or an entry whose
  // packed size no file of its size can have, is an error.
  if (table.fileCount < kMinListEntries) Require(state.updateError);
  if (table.fileCount >= kMinListEntries && table.fileCount < kMaxListEntries)
    Require(state.updateError == ListsAnImpossiblePackedSize(text));
  for (std::int32_t i = 0; i < table.fileCount; ++i) {
    const TFileRec& rec = table.files[i];
    Require(rec.state == TFileState::Unchecked);
    // An empty name stays inside too: it names the folder itself.
    if (!rec.name.empty()) Require(StaysBelow(LocalName(rec.name)));
    Require(rec.name.find_first_of(std::string(":\0", 2)) == std::string::npos);
    Require(run.FetchURL(rec) == state.baseURL + LocalName(rec.name) + "_");
  }
  return 0;
}

}  // namespace vellumtide
