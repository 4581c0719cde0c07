/*
 * Stores an Ed25519 key pair as a small text file of fixed layout and reads it back. Writer and
 * reader must agree byte for byte, because the reader finds both keys by offset and accepts one
 * exact length. The file's text is held in SecretText, which zeroes it on every way out,
 * exceptions included. Failures of the system calls and of the format checks become EPublishError
 * naming the file.
 */
#include "tools/publish/sign/signing_key.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "lib/unique_fd.h"
#include "tools/publish/common/publish_error.h"
#include "trust/hex_text.h"
#include "trust/trust_error.h"

namespace vellumtide::publish {

namespace {

constexpr char kMagic[] = "vellumtide-signing-key 1\n";
constexpr std::size_t kMaxKeyFileSize = 4096;

// A text that holds a secret: wiped when it goes.
class SecretText {
 public:
  SecretText() = default;
  ~SecretText() {
    // Written through volatile so that the compiler cannot drop the zeroing as stores to an object
    // about to die.
    volatile char* p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  std::string text;
};

std::string Why(const std::filesystem::path& file, const std::string& what) {
  return "signing key " + file.string() + ": " + what;
}

}  // namespace

void WriteSigningKey(const std::filesystem::path& file,
                     const Ed25519KeyPair& key) {
  // O_EXCL fails when the name exists, so an earlier key is kept and the unlink below is reached
  // only for a file created here.
  UniqueFd fd(open(file.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) throw EPublishError(Why(file, strerror(errno)));
  SecretText text;
  text.text = std::string(kMagic) + "public " + PublicKeyText(key.publicKey()) +
              "\nsecret " + ToHex(key.seed().data(), key.seed().size()) + "\n";
  // The mode asked for at creation is narrowed by the umask, never widened;
  // set it exactly.
  int err = fchmod(fd.get(), 0600) == 0 ? 0 : errno;
  if (err == 0) err = WriteAll(fd.get(), text.text.data(), text.text.size());
  if (err == 0 && fsync(fd.get()) != 0) err = errno;
  // Closed whether or not a step failed; its error counts only when nothing went wrong before, so
  // the first cause is the one reported.
  const int closeErr = fd.Close();
  if (err == 0) err = closeErr;
  if (err != 0) {
    unlink(file.c_str());
    throw EPublishError(Why(file, strerror(err)));
  }
}

Ed25519KeyPair LoadSigningKey(const std::filesystem::path& file) {
  UniqueFd fd(open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    throw EPublishError(
        Why(file, errno == ELOOP ? "is a symbolic link" : strerror(errno)));
  }
  struct stat st {};
  // Asked of the open descriptor and not of the path, so the file checked is the file read even if
  // the name is changed meanwhile.
  if (fstat(fd.get(), &st) != 0)
    throw EPublishError(Why(file, strerror(errno)));
  if (!S_ISREG(st.st_mode)) throw EPublishError(Why(file, "not a file"));
  // Any bit for group or others refuses the file: 0640 and 0601 fail, 0600 and 0400 pass.
  if ((st.st_mode & 077) != 0) {
    throw EPublishError(
        Why(file,
            "group or others may read it; make it the owner's alone "
            "(chmod 600)"));
  }
  SecretText text;
  // Sized once before reading, so the buffer is not reallocated while it holds the secret.
  text.text.resize(kMaxKeyFileSize + 1);
  std::size_t done = 0;
  if (int err = ReadUpTo(fd.get(), text.text.data(), text.text.size(), &done)) {
    throw EPublishError(Why(file, strerror(err)));
  }
  const std::string_view content(text.text.data(), done);
  // sizeof counts the closing NUL, hence the - 1. After the 25-byte first line the public key
  // starts at 32 and the seed at 104, which makes the file 169 bytes. The length is tested first,
  // so the substr calls stay in range.
  const std::size_t publicAt = sizeof(kMagic) - 1 + 7;
  const std::size_t secretAt = publicAt + 64 + 8;
  if (content.size() != secretAt + 64 + 1 || !content.starts_with(kMagic) ||
      content.substr(publicAt - 7, 7) != "public " ||
      content.substr(secretAt - 8, 8) != "\nsecret " ||
      content.back() != '\n') {
    throw EPublishError(Why(file, "not a signing key file"));
  }
  const auto publicKey = ParsePublicKeyText(content.substr(publicAt, 64));
  auto seedBytes = FromHex(content.substr(secretAt, 64), kEd25519KeySize);
  if (!publicKey || !seedBytes) {
    throw EPublishError(Why(file, "not a signing key file"));
  }
  std::array<std::uint8_t, kEd25519KeySize> seed;
  std::copy(seedBytes->begin(), seedBytes->end(), seed.begin());
  // Each plain copy of the seed is zeroed once the next holder has it: this one after the array is
  // filled, the array after the key pair is built.
  std::fill(seedBytes->begin(), seedBytes->end(), 0);
  Ed25519KeyPair key(*publicKey, seed);
  seed.fill(0);
  try {
    // A trial signature, its result unused: a pair that cannot sign fails at loading, under the
    // file's name, before a command does its work.
    SignEd25519(key, "vellumtide key check");
  } catch (const ETrustError& e) {
    throw EPublishError(Why(file, e.what()));
  }
  return key;
}

}  // namespace vellumtide::publish
