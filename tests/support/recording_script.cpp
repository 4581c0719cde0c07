/*
 * Writes an executable shell script that records its arguments, one a line, in a file.
 */
#include "support/recording_script.h"

#include <string>

#include "support/temp_dir.h"

namespace vellumtide {

namespace fs = std::filesystem;

void WriteRecordingScript(const fs::path& path, const fs::path& record) {
  // Absolute tools: the callers may start it with an empty PATH.
  const std::string part = record.string() + ".part";
  // The record appears under its final name by a rename, so whoever waits for it does not see it
  // half written.
  WriteTestFile(path,
                "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; "
                "done > '" +
                    part + "' && /bin/mv '" + part + "' '" + record.string() +
                    "'\n");
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
}

}  // namespace vellumtide
