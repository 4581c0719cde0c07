/*
 * Reads one file into memory under a size limit, telling a missing file (nullopt) from an
 * unreadable one (EPublishError). Type and size are taken from the open descriptor, so they
 * describe the file being read even if the path is replaced meanwhile.
 */
#include "tools/publish/site/site_file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include "lib/unique_fd.h"
#include "tools/publish/common/publish_error.h"

namespace vellumtide::publish {

std::optional<std::string> ReadSiteFile(const std::filesystem::path& file,
                                        std::size_t maxSize) {
  // O_NONBLOCK lets the open of a FIFO return at once, so that the type test below can refuse it.
  UniqueFd fd(open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid() && errno == ENOENT) return std::nullopt;
  auto refuse = [&](const std::string& why) {
    return EPublishError("cannot read " + file.string() + ": " + why);
  };
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0) throw refuse(strerror(errno));
  if (!S_ISREG(st.st_mode)) throw refuse("not a regular file");
  if (static_cast<std::uintmax_t>(st.st_size) > maxSize) {
    throw refuse("larger than " + std::to_string(maxSize) + " bytes");
  }
  // One byte more than allowed shows a file that grew since fstat.
  std::string data(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t done = 0;
  if (const int err = ReadUpTo(fd.get(), data.data(), data.size(), &done)) {
    throw refuse(strerror(err));
  }
  // With maxSize 100 and a file of 100 bytes the buffer holds 101; filling it means the file grew.
  if (done > maxSize) {
    throw refuse("larger than " + std::to_string(maxSize) + " bytes");
  }
  data.resize(done);
  return data;
}

}  // namespace vellumtide::publish
