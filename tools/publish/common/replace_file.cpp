#include "tools/publish/common/replace_file.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "lib/unique_fd.h"
#include "tools/publish/common/publish_error.h"

namespace vellumtide::publish {

void ReplaceFile(const std::filesystem::path& target,
                 const std::string& content) {
  const std::filesystem::path temp =
      target.parent_path() / ("." + target.filename().string() + "." +
                              std::to_string(getpid()) + ".part");
  UniqueFd fd(
      open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  int err =
      fd.valid() ? WriteAll(fd.get(), content.data(), content.size()) : errno;
  // On disk before the rename: a crash must not leave an empty file in the
  // place of a good one.
  if (err == 0 && fsync(fd.get()) != 0) err = errno;
  if (fd.valid()) {
    const int closeErr = fd.Close();
    if (err == 0) err = closeErr;
  }
  if (err == 0 && rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(temp.c_str());
    throw EPublishError("cannot write " + target.string() + ": " +
                        strerror(err));
  }
}

}  // namespace vellumtide::publish
