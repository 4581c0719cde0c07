/*
 * Saves a version's list, signature and roots in the staging folder; an empty signature or roots
 * text deletes the file of that name, so none from an earlier version stays beside the new list.
 */
#include "engine/staged_list.h"

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "format/update_format.h"
#include "lib/file_helpers.h"
#include "lib/platform_lib.h"

namespace vellumtide {

namespace {

// Writes text to path, or removes what path holds when text is empty.
void StageOrRemove(const std::string& path, const std::string& text) {
  if (text.empty()) {
    std::error_code ignored;
    // The error code keeps a failed removal from throwing, and a file that is already absent is no
    // error.
    std::filesystem::remove(path, ignored);
    return;
  }
  SaveFile(path, text.data(), static_cast<std::int32_t>(text.size()));
}

}  // namespace

void StageUpdateList(const std::string& stagingFolder,
                     const std::string& listBytes,
                     const std::string& signatureText,
                     const std::string& rootsText) {
  const std::string list = stagingFolder + PathDelim + kStagedListName;
  SaveFile(list, listBytes.data(), static_cast<std::int32_t>(listBytes.size()));
  StageOrRemove(stagingFolder + PathDelim + kStagedSignatureName,
                signatureText);
  StageOrRemove(stagingFolder + PathDelim + kRootChainName, rootsText);
}

}  // namespace vellumtide
