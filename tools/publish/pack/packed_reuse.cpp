#include "tools/publish/pack/packed_reuse.h"

#include <fcntl.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/unique_fd.h"
#include "tools/publish/common/publish_error.h"
#include "tools/publish/site/packed_content.h"
#include "tools/publish/site/packed_file.h"

namespace vellumtide::publish {

namespace {

constexpr std::size_t kAdlerSize = 4;

bool ReadAt(int fd, char* data, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n =
        pread(fd, data + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Whether the open file fd can stand for content of size bytes whose
// Adler-32 is adler.
bool Matches(int fd, const FileListEntry& entry, std::int64_t size,
             std::uint32_t adler) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != entry.packedSize ||
      entry.packedSize <
          static_cast<std::int64_t>(kPackedHeaderSize + kAdlerSize)) {
    return false;
  }
  const std::string header = PackedHeader(static_cast<std::uint32_t>(size));
  std::string read(header.size(), '\0');
  if (!ReadAt(fd, read.data(), read.size(), 0) || read != header) return false;
  // zlib ends its stream with the content's Adler-32, most significant byte
  // first: a stale, cut or damaged file shows there at no cost.
  char trailer[kAdlerSize];
  if (!ReadAt(fd, trailer, kAdlerSize, st.st_size - kAdlerSize)) return false;
  for (std::size_t i = 0; i < kAdlerSize; ++i) {
    if (static_cast<unsigned char>(trailer[i]) !=
        ((adler >> (8 * (kAdlerSize - 1 - i))) & 0xFF)) {
      return false;
    }
  }
  // Then the whole stream: damage in its middle shows in neither end.
  std::string packed(static_cast<std::size_t>(st.st_size), '\0');
  if (!ReadAt(fd, packed.data(), packed.size(), 0)) return false;
  try {
    const std::string content = UnpackPacked(packed, entry.name);
    return static_cast<std::int64_t>(content.size()) == size &&
           ListHash(content.data(), content.size()) == entry.hash;
  } catch (const EPublishError&) {
    return false;
  }
}

// Copies all of in (size bytes) into a new file at temp.
void CopyInto(int in, std::int64_t size, const std::filesystem::path& temp) {
  UniqueFd out(
      open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!out.valid()) {
    throw EPublishError("cannot write " + temp.string() + ": " +
                        strerror(errno));
  }
  off_t offset = 0;
  int err = 0;
  while (err == 0 && offset < size) {
    const ssize_t n = sendfile(out.get(), in, &offset,
                               static_cast<std::size_t>(size - offset));
    if (n < 0 && errno != EINTR) err = errno;
    if (n == 0) err = EIO;  // shrank under us
  }
  if (err == 0) err = out.Close();
  if (err != 0) {
    unlink(temp.c_str());
    throw EPublishError("cannot write " + temp.string() + ": " + strerror(err));
  }
}

}  // namespace

bool TakeEarlierPacked(const EarlierPacked& earlier, std::int64_t size,
                       const std::string& listHash, std::uint32_t adler,
                       const std::filesystem::path& temp) {
  if (earlier.entry.size != size || earlier.entry.hash != listHash) {
    return false;
  }
  UniqueFd fd(open(earlier.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() || !Matches(fd.get(), earlier.entry, size, adler)) {
    return false;
  }
  // Through the open descriptor, so that the file checked is the one linked.
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(),
             AT_SYMLINK_FOLLOW) == 0) {
    return true;
  }
  CopyInto(fd.get(), earlier.entry.packedSize, temp);
  return true;
}

}  // namespace vellumtide::publish
