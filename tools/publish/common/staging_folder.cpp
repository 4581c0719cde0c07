/*
 * Creates a uniquely named folder and deletes it with its content when the object goes.
 */
#include "tools/publish/common/staging_folder.h"

#include <stdlib.h>
#include <string.h>

#include <system_error>

#include "tools/publish/common/publish_error.h"

namespace vellumtide::publish {

StagingFolder::StagingFolder(const std::filesystem::path& parent) {
  std::string pattern = (parent / ".vellumtide-publish-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw EPublishError("cannot create a temporary folder in " +
                        parent.string() + ": " + strerror(errno));
  }
  // mkdtemp has replaced the X's in pattern with the name it chose.
  path_ = pattern;
}

StagingFolder::~StagingFolder() {
  std::error_code ec;
  // With an error code, a failed removal does not throw from the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vellumtide::publish
