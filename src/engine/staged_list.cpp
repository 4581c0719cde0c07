#include "engine/staged_list.h"

#include <cstdint>
#include <filesystem>
#include <system_error>

#include "format/update_format.h"
#include "lib/file_helpers.h"
#include "lib/platform_lib.h"

namespace vellumtide {

void StageUpdateList(const std::string& stagingFolder,
                     const std::string& listBytes,
                     const std::string& signatureText) {
  const std::string list = stagingFolder + PathDelim + kStagedListName;
  const std::string signature =
      stagingFolder + PathDelim + kStagedSignatureName;
  SaveFile(list, listBytes.data(), static_cast<std::int32_t>(listBytes.size()));
  if (signatureText.empty()) {
    std::error_code ignored;
    std::filesystem::remove(signature, ignored);
    return;
  }
  SaveFile(signature, signatureText.data(),
           static_cast<std::int32_t>(signatureText.size()));
}

}  // namespace vellumtide
